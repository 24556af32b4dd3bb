// The script the key manager's test doubles play: a token kernel and a flow
// library. The state lives in the test program, which exports
// managerScriptState(); the doubles (loaded by the window from the test's
// root) find it there, answer from it and record every call in order. In a
// program that exports none (the root's kfbukey), the doubles answer from a
// state of their own made from the environment variable MANAGER_DOUBLE.
#ifndef TQ_MANAGER_SCRIPT_H
#define TQ_MANAGER_SCRIPT_H

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CertScript.h"

namespace tqmscript
{
// A container of a key: its certificate ids (0: none).
struct Container
{
    std::string name;
    unsigned long exchangeId = 0;
    unsigned long signatureId = 0;
    unsigned long nameRc = 0;  // the name's read answers this
};

struct Key
{
    unsigned long openRc = 0;
    unsigned char pinInfo[6] = {10, 10, 1, 0, 0, 1};  // changed, set
    unsigned long pinInfoRc = 0;
    unsigned long accelerateRc = 0;  // 0x10000510: no validity record
    std::vector<Container> containers;
    unsigned long enumRc = 0x10000600;  // the answer after the last container
    std::string serial = "KSIMDOUBLE";  // the serial number's text
    unsigned long serialRc = 0;
    unsigned long slotAttrRc = 0;  // the slot number's read answers this
};

// A flow of the key page: its answers in turn (then 0x10000001, cancelled),
// and what runs inside it as a modal dialog would let it run.
struct Flow
{
    std::deque<unsigned long> results;
    std::function<void()> during;
};

struct State
{
    std::recursive_mutex mutex;
    // "k.Open <name> <slot>", "k.Close <name>", "k.ReadCert <name> <id> <length in>",
    // "f.SetPin <name>", "f.Box <text>|<title>|<type>|<topmost>", ...
    std::vector<std::string> calls;

    // Token kernel.
    unsigned long initResult = 0;
    std::map<std::string, Key> keys;             // by device name; others cannot be opened
    std::map<unsigned long, std::string> certs;  // certificate id -> DER bytes
    int openHandles = 0;

    // Flow library.
    unsigned long flowInitResult = 1;
    void* parent = nullptr;
    std::deque<unsigned long> setPinResults;  // then 0x10000001 (cancelled)
    // The set-PIN dialog stays this long (ms) in a modal loop of its own;
    // -1: until the loop is ended from outside.
    long setPinDialogMs = 0;
    Flow verifyPin, changePin, changeDevName, showDevInfo;
    // The label the rename flow leaves in the caller's buffer (UTF-16LE).
    std::string newLabel;

    // A state of the doubles' own also writes each call to standard output
    // ("double: <call>"), where a test reads the program's lines.
    bool echo = false;

    CertScript cert;

    void record(const std::string& call)
    {
        std::lock_guard<std::recursive_mutex> hold(mutex);
        calls.push_back(call);
        if (echo)
        {
            fprintf(stdout, "double: %s\n", call.c_str());
            fflush(stdout);
        }
    }
    std::vector<std::string> callsStartingWith(const std::string& prefix)
    {
        std::lock_guard<std::recursive_mutex> hold(mutex);
        std::vector<std::string> out;
        for (const std::string& c : calls)
            if (c.compare(0, prefix.size(), prefix) == 0)
                out.push_back(c);
        return out;
    }
};

// The test program's state, or the doubles' own.
State& state();
}  // namespace tqmscript

#endif
