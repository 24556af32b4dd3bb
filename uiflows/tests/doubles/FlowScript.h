// The script that the test doubles of the flow library's neighbours play: a
// token kernel, a dialog library and a utility library that forwards to the
// real one. The state lives in the test program, which exports
// tqscript::state(); the doubles (loaded by the flow library from its root)
// find it there, answer from it and record every call in order.
#ifndef TQ_UIFLOWS_FLOW_SCRIPT_H
#define TQ_UIFLOWS_FLOW_SCRIPT_H

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tqscript
{
// A confirmation that is the user's Cancel in the window that takes it.
const char* const kCancelEntry = "<cancel>";

// One answer of the key's press status (or of the transaction signature poll).
struct PressAnswer
{
    unsigned long rc;
    std::string bytes;  // delivered with rc 0
};

// One run of a flow callback by the dialog double: what the user confirmed,
// what the callback answered and wrote, and the texts as the dialog's
// buffers held them afterwards (wiped or not).
struct CallbackRun
{
    std::vector<std::string> entered;
    unsigned long result;
    std::string err;  // UTF-8
    std::vector<std::string> afterwards;
};

struct State
{
    std::recursive_mutex mutex;
    // Every call of the doubles, in order: "k.Verify 1 123456", "ui.Wait 15 1", ...
    std::vector<std::string> calls;

    // Token kernel.
    unsigned long initResult = 0;
    std::deque<unsigned long> lockTest;
    unsigned long lockTestDefault = 0;
    unsigned long retryRc = 0;
    unsigned long retryTries = 10;
    std::deque<unsigned long> verifyResults;
    unsigned long verifyDelayMs = 0;  // the key takes this long to verify
    std::deque<unsigned long> changeResults;
    unsigned long pinInfoRc = 0;
    unsigned char pinInfo[6] = {10, 10, 1, 0, 0, 1};
    // Tries left answered by the first reads of the record (the rest of it
    // as pinInfo, and read whatever pinInfoRc says), before pinInfo's own.
    std::deque<unsigned char> pinInfoTries;
    // The PIN steps (the kernel's rule over the record above): the kind of
    // each open one, and whether the key refused the default PIN.
    std::vector<unsigned long> steps;
    bool defaultRefused = false;
    std::deque<unsigned long> statusResults;
    unsigned long statusWord = 0x40C;
    unsigned long externalAuthRc = 0;
    std::deque<PressAnswer> press;        // the device's press status
    std::deque<PressAnswer> transaction;  // a transaction's signature poll
    PressAnswer pressDefault = {0x10000505, ""};
    std::string deviceName = "Scripted Reader 00";
    std::deque<unsigned long> initPinResults;  // TQToken_InitTokenPin, 0 after
    unsigned long initOtherRc = 0;
    std::string label = std::string("K\0E\0Y\0", 6);  // the key's label (UTF-16LE)
    unsigned long labelRc = 0;
    unsigned long setLabelRc = 0;
    std::string serial = "TQ0012345678";
    unsigned long serialRc = 0;
    std::deque<unsigned long> deleteResults;  // TQToken_DeleteKeyPair, 0 after
    unsigned long genRc = 0;

    // Transactions: whether the data are one and what goes to the key and
    // to the window, the key's length in bits, the sending's answers (the
    // signature poll is transaction above), a plain signature.
    unsigned long tranByHandle = 0;
    std::string toCard, display;
    unsigned long long keyBits = 2048;
    unsigned long negotiateRc = 0;
    std::deque<unsigned long> blockResults;  // 0 once empty
    unsigned long endRc = 0;
    PressAnswer signHash = {0, "plain signature"};

    // GTK window library: the answers of gtkShowTrans (0 once empty: a
    // window, which stays until gtkClose) and of gtkShow, gtkClose's calls
    // (all, and those while a window was up), and what a show runs while
    // its window is up.
    std::deque<int> showTransResults;
    int showResult = 0;
    int closes = 0;
    int closesWhileShown = 0;
    unsigned long showDelayMs = 0;  // before the window is up
    void (*duringShow)() = nullptr;

    // Dialog library.
    unsigned long uiInitResult = 1;
    // One entry per confirmation: the texts the user typed into the window.
    std::deque<std::vector<std::string>> confirms;
    std::vector<CallbackRun> runs;
    unsigned long boxAnswer = 1;
    std::deque<unsigned long> boxAnswers;  // before boxAnswer

    // Utility library (the real one answers everything else).
    unsigned long configPathRc = 0;
    std::map<std::string, unsigned short> degrees;  // PIN -> rating word
    unsigned short degreeDefault = 0x0101;
    std::map<std::string, unsigned long> conversionFailures;  // text -> code

    void record(const std::string& call)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        calls.push_back(call);
    }
    template <class T>
    static T next(std::deque<T>& queue, T fallback)
    {
        if (queue.empty())
            return fallback;
        T value = queue.front();
        queue.pop_front();
        return value;
    }
};

__attribute__((visibility("default"))) State& state();
}  // namespace tqscript

#endif
