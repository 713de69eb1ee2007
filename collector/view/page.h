// The operator's page (view/page.html), embedded at build time.
#ifndef QTELREC_COLLECTOR_VIEW_PAGE_H_
#define QTELREC_COLLECTOR_VIEW_PAGE_H_

namespace qtelrec::collector {

extern const char kOperatorPage[];

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_VIEW_PAGE_H_
