// The part of the doubles' script the certificate page plays on: the
// kernel's certificate cache by slot and index, the user PIN and its state,
// the PIN another process cached, the deletions, and the flow that erases a
// key pair.
#ifndef TQ_MANAGER_CERT_SCRIPT_H
#define TQ_MANAGER_CERT_SCRIPT_H

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace tqmscript
{
struct CertScript
{
    // (slot, index) -> DER bytes; an entry of "" is an empty certificate.
    std::map<std::pair<unsigned long, unsigned long>, std::string> cache;
    unsigned long cacheRc = 0;  // every cache read answers this when not 0
    std::string userPin = "12345678";
    // The user PIN counts as verified (IsMeetSecurityStatus 3); a verify
    // with the right PIN or a VerifyPin flow answering 0 sets it.
    bool pinVerified = false;
    // The PIN cached by another process; none when empty.
    std::string cachedPin;
    // The user PIN's tries left (of 10): the cached PIN goes only at 10.
    unsigned long triesLeft = 10;
    // The erase flow's answers in turn (then 0x10000001) and what runs
    // inside it; deletions answer deleteRc.
    std::deque<unsigned long> eraseResults;
    std::function<void()> duringErase;
    unsigned long deleteRc = 0;
};
}  // namespace tqmscript

#endif
