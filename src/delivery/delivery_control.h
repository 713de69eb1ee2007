// DeliveryControl: the process's control object, holding the shipped control file (qctrl.dat
// beside the module) and the downloaded one (qnetctrl.dat in the product's data folder).
//
// Created on first use and destroyed at unload. The shipped store never changes after
// creation and is read without a lock. The downloaded store is replaced whole by
// LoadDownloaded (after a refresh): the new store is built aside and swapped in under a lock,
// and readers hold their own reference, so a reader never sees a freed or half-built store.
// Every text result is a copy.
#ifndef QTELREC_DELIVERY_DELIVERY_CONTROL_H_
#define QTELREC_DELIVERY_DELIVERY_CONTROL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "env/key_value_store.h"
#include "platform/platform.h"

namespace qtelrec {

class DeliveryControl {
 public:
  // Loads qctrl.dat from ModuleFolder() and, if present, qnetctrl.dat. Never fails.
  DeliveryControl();

  int32_t GetProduct() const;
  int32_t GetPriority(std::u16string_view table) const;
  std::u16string GetServer(int32_t priority) const;
  std::u16string GetTableServer(std::u16string_view table) const;
  int32_t GetProbability(std::u16string_view table) const;
  int32_t GetValidity() const;
  int32_t IsUnique(std::u16string_view table) const;
  std::u16string GetUpdateServer() const;
  uint32_t GetUpdateVersion() const;

  // Reloads ProductDataFolder() + "qnetctrl.dat". No file there: the store stays and the
  // result is false. Otherwise the store is replaced by what the file holds (empty or partial
  // when it is bad) and the result is that of the load.
  bool LoadDownloaded();

  // Held for a whole refresh, so that two threads never attach, detach or reload at once.
  std::mutex& refresh_lock() { return refresh_mutex_; }

  ~DeliveryControl();

 private:
  std::mutex refresh_mutex_;
  std::shared_ptr<const KeyValueStore> Downloaded() const;

  KeyValueStore shipped_;
  mutable std::mutex downloaded_mutex_;
  std::shared_ptr<const KeyValueStore> downloaded_;
};

// The process's control object, created and loaded on the first call; null only when it
// could not be created (the next call tries again).
DeliveryControl* GetControl();

class FormatCatalogue;

// What the writer, decoder and sender bind to in their Init: the catalogue, the control object
// and a product number that is not 0. False when any of them is unavailable; the log then says
// why, for the object named `who`.
struct ProductBinding {
  const FormatCatalogue* catalogue = nullptr;
  DeliveryControl* control = nullptr;
  int32_t product = 0;
};
bool BindProduct(ProductBinding* binding, const char* who);

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_DELIVERY_CONTROL_H_
