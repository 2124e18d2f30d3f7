// simulator_faults.cpp - the simulated printer's public calls for the
// exactly-once tests: answers lost once the command is carried out, power
// cuts (now, or on a seeded schedule), how often they struck, and the fiscal
// receipts it closed. The faults themselves are on the wire side (wire.cpp).
#include "wire_impl.h"

namespace dfsim {

void Simulator::loseAnswers(double p, uint64_t seed) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->loseP = p > 0 ? p : 0;
    impl_->loseRng.seed(seed);
    if (p <= 0) impl_->loseEnq = false;
}

void Simulator::powerCut(Clock::duration offFor) {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        impl_->powerOff(offFor);
    }
    impl_->wakeThread();  // its power-on is due at its time
}

void Simulator::powerOn() {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        if (impl_->off) impl_->powerBack();
    }
    impl_->wakeThread();
}

bool Simulator::poweredOff() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->off;
}

void Simulator::powerCutEvery(int n, Clock::duration offFor, uint64_t seed) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    Impl &d = *impl_;
    d.cutEvery = n > 0 ? n : 0;
    d.cutFor = offFor;
    d.cutRng.seed(seed);
    if (d.cutEvery > 0) d.drawNextCut();
}

FaultCounts Simulator::faultCounts() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->faults;
}

std::vector<ClosedReceipt> Simulator::receipts() const { return impl_->model->receipts(); }

}  // namespace dfsim
