#include "KeysimClient.h"

#include <csignal>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "KeysimProtocol.h"
#include "keysim_paths.h"

namespace keysim
{
namespace
{
const long kCallDeadlineMs = 10000;

void SleepMs(long ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}
}  // namespace

KeysimClient::~KeysimClient()
{
    Close();
}

bool KeysimClient::Connect(const std::string& socketPath, int timeoutMs)
{
    Close();
    long deadline = proto::NowMs() + timeoutMs;
    for (;;)
    {
        m_fd = proto::Connect(socketPath);
        if (m_fd >= 0 || proto::NowMs() >= deadline)
            return m_fd >= 0;
        SleepMs(10);
    }
}

void KeysimClient::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

bool KeysimClient::Call(uint8_t type, const Bytes& payload, uint8_t& replyType, Bytes& reply)
{
    if (m_fd < 0)
        return false;
    long deadline = proto::NowMs() + kCallDeadlineMs;
    if (!proto::SendFrame(m_fd, type, payload, deadline) ||
        !proto::RecvFrame(m_fd, replyType, reply, deadline))
    {
        Close();
        return false;
    }
    return true;
}

bool KeysimClient::Apdu(const Bytes& command, Bytes& answer)
{
    uint8_t type = 0;
    return Call(proto::kApdu, command, type, answer) && type == proto::kApdu;
}

std::string KeysimClient::Control(const std::string& line)
{
    uint8_t type = 0;
    Bytes reply;
    if (!Call(proto::kControl, Bytes(line.begin(), line.end()), type, reply))
        return "error: no simulator\n";
    return std::string(reply.begin(), reply.end());
}

std::string KeysimClient::Info()
{
    uint8_t type = 0;
    Bytes reply;
    if (!Call(proto::kInfo, Bytes(), type, reply))
        return "";
    return std::string(reply.begin(), reply.end());
}

std::string KeysimClient::InfoValue(const std::string& key)
{
    std::string info = "\n" + Info();
    size_t at = info.find("\n" + key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 2;
    return info.substr(at, info.find('\n', at) - at);
}

std::vector<LogLine> KeysimClient::Log()
{
    std::vector<LogLine> log;
    std::istringstream lines(Control("log"));
    std::string line;
    std::getline(lines, line);  // "ok"
    while (std::getline(lines, line))
    {
        std::istringstream f(line);
        std::string seq, mark;
        LogLine e;
        if (!(f >> seq >> e.source >> e.mode >> e.command >> e.answer))
            continue;
        e.injected = (f >> mark) && mark == "injected";
        log.push_back(e);
    }
    return log;
}

bool SimProcess::Start(const std::string& socketPath, const std::vector<std::string>& args,
                       int timeoutMs)
{
    Stop();
    std::vector<std::string> argv = {KEYSIM_PROGRAM, "--socket", socketPath};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0)
    {
        // A test that dies leaves no simulator behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        execv(KEYSIM_PROGRAM, cargv.data());
        _exit(127);
    }
    m_pid = pid;
    m_socket = socketPath;
    long deadline = proto::NowMs() + timeoutMs;
    for (;;)
    {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_pid = -1;
            return false;
        }
        // Only an answer of this very process counts: the socket file may be
        // a stale one, or another simulator's.
        KeysimClient probe;
        if (probe.Connect(socketPath, 0) && probe.InfoValue("process") == std::to_string(m_pid))
            return true;
        if (proto::NowMs() >= deadline)
        {
            Stop();
            return false;
        }
        SleepMs(10);
    }
}

int SimProcess::Stop()
{
    if (m_pid < 0)
        return -1;
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
}  // namespace keysim
