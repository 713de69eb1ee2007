// Module-wide state and its order. Built when the module loads: the legacy transport holder,
// the diagnostic log path, the legacy identity template. At unload the instances created on
// first use are destroyed in reverse order of creation, then the load-time state in reverse
// order of building.
#ifndef QTELREC_FRAME_MODULE_STATE_H_
#define QTELREC_FRAME_MODULE_STATE_H_

namespace qtelrec {

void BuildModuleState();
void TearDownModuleState();

}  // namespace qtelrec

#endif  // QTELREC_FRAME_MODULE_STATE_H_
