/*
 * Answers the delivery settings from two key=value stores, with a built-in default for what they
 * do not hold. The constructor loads the shipped store once and then the downloaded one, which
 * LoadDownloaded can later replace while other threads read. Only the probability consults both
 * stores; the refresh version comes from the downloaded one and the other settings from the
 * shipped one. BindProduct hands the catalogue, the control object and the product number to a
 * caller together, and refuses a product of 0.
 */
#include "delivery/delivery_control.h"

#include "build_settings.h"
#include "env/diagnostic_log.h"
#include "env/first_use.h"
#include "env/locations.h"
#include "env/text.h"
#include "format/format_catalogue.h"
#include "platform/platform.h"

namespace qtelrec {

using platform::Status;

namespace {

constexpr int32_t kDefaultPriority = 2;
// Doubles as the "not set" mark in GetProbability, so both lookups there must use this same
// default.
constexpr int32_t kAlwaysSent = 10000;
constexpr int32_t kDefaultValidityDays = 60;

FirstUse<DeliveryControl> g_control;

}  // namespace

DeliveryControl::DeliveryControl() : downloaded_(std::make_shared<KeyValueStore>()) {
  // The result is not checked: without a product in the store GetProduct gives 0, which
  // BindProduct reports.
  shipped_.Load(InFolder(ModuleFolder(), u"qctrl.dat"), TextEncoding::kAnsi,
                FileOrigin::kInstalled);
  LoadDownloaded();
}

DeliveryControl::~DeliveryControl() = default;

std::shared_ptr<const KeyValueStore> DeliveryControl::Downloaded() const {
  // The lock covers only the copying of the pointer; the caller's lookup runs unlocked on a store
  // its reference keeps alive.
  std::lock_guard<std::mutex> lock(downloaded_mutex_);
  return downloaded_;
}

int32_t DeliveryControl::GetProduct() const { return shipped_.GetInt(u"common", u"product", 0); }

int32_t DeliveryControl::GetPriority(std::u16string_view table) const {
  return shipped_.GetInt(table, u"priority", kDefaultPriority);
}

// The priority becomes part of the key: a table without one has priority 2 and reads "server2".
std::u16string DeliveryControl::GetServer(int32_t priority) const {
  return shipped_.GetString(u"common", u"server" + DecimalText(priority),
                            settings::kDefaultCollectionUrl);
}

std::u16string DeliveryControl::GetTableServer(std::u16string_view table) const {
  return GetServer(GetPriority(table));
}

int32_t DeliveryControl::GetProbability(std::u16string_view table) const {
  int32_t p = Downloaded()->GetInt(table, u"probability", kAlwaysSent);
  // A downloaded 10000, written or defaulted, yields to the shipped value: downloaded 10000 and
  // shipped 500 give 500, while downloaded 300 stays 300.
  if (p == kAlwaysSent) p = shipped_.GetInt(table, u"probability", kAlwaysSent);
  return p;
}

int32_t DeliveryControl::GetValidity() const {
  return shipped_.GetInt(u"common", u"validity", kDefaultValidityDays);
}

int32_t DeliveryControl::IsUnique(std::u16string_view table) const {
  return shipped_.GetInt(table, u"unique", 0);
}

std::u16string DeliveryControl::GetUpdateServer() const {
  return shipped_.GetString(u"common", u"updateserver", settings::kDefaultRefreshUrl);
}

// With no downloaded version this is 0, so RefreshControl treats a known version of 1 or more as
// newer.
uint32_t DeliveryControl::GetUpdateVersion() const {
  return Downloaded()->GetUnsigned(u"common", u"updateversion", 0);
}

bool DeliveryControl::LoadDownloaded() {
  std::u16string path = InFolder(ProductDataFolder(), u"qnetctrl.dat");
  if (!IsPlainFilePath(path)) return false;
  auto fresh = std::make_shared<KeyValueStore>();
  // The file is read before the lock is taken, so readers wait for the swap and not for the disk.
  bool ok = fresh->Load(path, TextEncoding::kAnsi);
  std::lock_guard<std::mutex> lock(downloaded_mutex_);
  downloaded_ = std::move(fresh);
  return ok;
}

bool BindProduct(ProductBinding* binding, const char* who) {
  binding->catalogue = GetCatalogue();
  binding->control = GetControl();
  if (binding->catalogue == nullptr || binding->control == nullptr) {
    LogLine(LogLevel::kError, "init", u"",
            std::string(who) +
                ": the table formats or the control file could not be loaded "
                "(out of memory)");
    return false;
  }
  binding->product = binding->control->GetProduct();
  // The file is probed again just to word the log: unreadable, or present without a usable
  // product.
  if (binding->product == 0 && LogEnabled(LogLevel::kError)) {
    std::u16string path = InFolder(ModuleFolder(), u"qctrl.dat");
    uint32_t attributes = 0;
    Status found = platform::Current()->GetAttributes(path, &attributes);
    LogFile(LogLevel::kError, LogEvent::kOther, "init", path,
            std::string(who) + " fails: " +
                (found != Status::kOk
                     ? std::string("the control file cannot be read (") + StatusText(found) +
                           "), so there is no product"
                     : std::string("[common] product is missing or 0 in the control file")));
  }
  return binding->product != 0;
}

DeliveryControl* GetControl() {
  return g_control.Get([] { return std::make_unique<DeliveryControl>(); });
}

}  // namespace qtelrec
