// The browser harness of the bank interface: Debian's chromium, headless,
// with the test extension loaded and its native-messaging host (the staged
// kfbhost) registered in the user-data-dir; a loopback HTTP server in the
// test from which the extension's service worker takes requests and to
// which it posts the replies. Every bank test that goes through a browser
// uses it:
//
//     BankBrowser browser(workDir);
//     ASSERT_TRUE(browser.Start());
//     Json::Value reply;
//     ASSERT_TRUE(browser.Ask(requestText, &reply));
//
// The work folder takes a copy of the extension (with config.js naming the
// server's port), the user-data-dir and chromium's log.
#ifndef TQ_BANK_BROWSER_H
#define TQ_BANK_BROWSER_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

namespace tqtest
{
// A small HTTP/1.1 server on 127.0.0.1, one request per connection. GET
// /next waits up to a second for a queued request (204 without one, 410
// once the server stops); POST /reply, /disconnect and /ready are kept.
class LoopbackServer
{
public:
    // The address's port is left zero, so the kernel picks a free one at bind and tests running
    // side by side don't collide. The port is known only once getsockname has read it back. The
    // accept thread starts last, when the socket is already listening.
    bool Start()
    {
        // Close-on-exec keeps the listening socket out of the chromium process that BankBrowser
        // forks later.
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_listen, 16) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    ~LoopbackServer() { Stop(); }
    // May be called more than once: the thread is joinable only until the first join, and m_listen
    // is -1 once closed. The join comes before the close, so Run never polls a descriptor that has
    // been closed under it.
    void Stop()
    {
        if (m_thread.joinable())
        {
            m_stop = true;
            m_thread.join();
        }
        if (m_listen >= 0)
            close(m_listen);
        m_listen = -1;
    }
    int Port() const { return m_port; }

    // Requests leave in the order they were queued, one for each GET /next.
    void Queue(const std::string& request)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_requests.push_back(request);
        // One condition variable serves both the /next waiters and the Take callers, so all are
        // woken and each tests its own predicate. Waking just one could pick a thread that has
        // nothing to do.
        m_changed.notify_all();
    }
    // The next posted body of the path, waiting up to timeoutMs.
    bool Take(const std::string& path, std::string* body, long timeoutMs)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        // Runs with the mutex held, both before the wait and at each wake-up, so a body posted
        // before Take was called is found at once.
        auto ready = [&]
        {
            for (auto& p : m_posts)
                if (p.first == path)
                    return true;
            return false;
        };
        // With timeoutMs 0 this is a plain test without waiting, which Disconnected relies on.
        if (!m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs), ready))
            return false;
        // The lock is still held since the predicate was true, so the entry is still there. The
        // first match is the oldest body of that path; bodies of other paths keep their places.
        for (auto it = m_posts.begin(); it != m_posts.end(); ++it)
            if (it->first == path)
            {
                *body = it->second;
                m_posts.erase(it);
                return true;
            }
        return false;
    }
    // Looks without taking: the body stays for a later Take.
    bool Posted(const std::string& path)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        for (auto& p : m_posts)
            if (p.first == path)
                return true;
        return false;
    }

private:
    void Run()
    {
        while (!m_stop)
        {
            pollfd p = {m_listen, POLLIN, 0};
            // The 100 ms limit bounds how long Stop waits for the join: a timeout or an error
            // leads back to the test of m_stop.
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            // Each connection on its own, so that a waiting /next holds up
            // no post.
            std::thread([this, c] { Serve(c); }).detach();
        }
    }
    // Reads until the head and the whole body are in, however the bytes are split between reads.
    // False when the peer closes or fails first, or when about five seconds pass; the outputs are
    // then unset.
    static bool ReadRequest(int c, std::string* method, std::string* path, std::string* body)
    {
        std::string in;
        char buf[65536];
        size_t headEnd = std::string::npos;
        long deadline = Now() + 5000;
        while (Now() < deadline)
        {
            if (headEnd == std::string::npos)
                headEnd = in.find("\r\n\r\n");
            if (headEnd != std::string::npos)
            {
                // Stays 0 without a length header, so a GET is complete as soon as its head is.
                size_t want = 0;
                size_t at = in.find("Content-Length:");
                if (at == std::string::npos)
                    at = in.find("content-length:");
                // The position must lie before the end of the head, or the same words inside a
                // body would count as a header. 15 is the length of the header's name with its
                // colon; stoul skips the space after it.
                if (at != std::string::npos && at < headEnd)
                    want = std::stoul(in.substr(at + 15));
                // The 4 is the blank line's CR LF CR LF. With headEnd at 100 and a length of 20,
                // the request is complete at 124 bytes.
                if (in.size() >= headEnd + 4 + want)
                {
                    std::istringstream line(in.substr(0, in.find("\r\n")));
                    line >> *method >> *path;
                    *body = in.substr(headEnd + 4, want);
                    return true;
                }
            }
            pollfd p = {c, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            ssize_t r = read(c, buf, sizeof buf);
            // Zero means the peer closed its side before the request was complete.
            if (r <= 0)
                return false;
            in.append(buf, static_cast<size_t>(r));
        }
        return false;
    }
    // Knows the three statuses Serve uses; any number but 200 and 204 is worded "Gone". The length
    // is counted in bytes, so UTF-8 text needs no special care.
    static void Answer(int c, int status, const std::string& body)
    {
        const char* text = status == 200 ? "OK" : status == 204 ? "No Content" : "Gone";
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + text +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        std::string all = head + body;
        // send may accept only part of a long reply, so the loop goes on from what was taken.
        for (size_t done = 0; done < all.size();)
        {
            // Without MSG_NOSIGNAL, a browser that has already closed the connection would end the
            // whole test process with SIGPIPE.
            ssize_t w = send(c, all.data() + done, all.size() - done, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
    }
    // Runs on its own thread and owns the descriptor c, which it closes whether or not a request
    // could be read.
    void Serve(int c)
    {
        std::string method, path, body;
        if (ReadRequest(c, &method, &path, &body))
        {
            if (method == "GET" && path == "/next")
            {
                std::unique_lock<std::mutex> l(m_mutex);
                // The wait releases the mutex, so Queue and posts go on meanwhile. The stop flag
                // is tested first afterwards: once the server stops, the answer is 410 even if
                // requests are still queued.
                m_changed.wait_for(l, std::chrono::milliseconds(1000),
                                   [&] { return !m_requests.empty() || m_stop; });
                if (m_stop)
                    Answer(c, 410, "");
                else if (m_requests.empty())
                    Answer(c, 204, "");
                else
                {
                    std::string next = m_requests.front();
                    m_requests.pop_front();
                    // Unlocked before sending, so that a long request going out slowly doesn't
                    // block Queue, Take or the posts.
                    l.unlock();
                    Answer(c, 200, next);
                }
            }
            else
            {
                {
                    std::lock_guard<std::mutex> l(m_mutex);
                    // Whatever is not GET /next is kept under its path as it came. It is stored
                    // before the 200 goes out, so once the sender has its answer the body can be
                    // taken.
                    m_posts.emplace_back(path, body);
                    m_changed.notify_all();
                }
                Answer(c, 200, "");
            }
        }
        close(c);
    }
    // The steady clock, so that a change of the system time neither shortens nor stretches a
    // deadline.
    static long Now()
    {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Guards m_requests and m_posts, which the test's thread and the connection threads share.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_requests;
    // Path and body of each post, oldest first.
    std::deque<std::pair<std::string, std::string>> m_posts;
};

// The extension id Chromium gives the key of a manifest: the first 32 hex
// digits of the SHA-256 of the key's DER, written with the letters a to p.
inline std::string ExtensionIdOf(const std::string& manifestPath)
{
    std::ifstream in(manifestPath);
    Json::Value m;
    Json::CharReaderBuilder b;
    if (!Json::parseFromStream(b, in, &m, nullptr) || !m["key"].isString())
        return "";
    std::string key = m["key"].asString();
    // Base64 yields 3 bytes for 4 characters, so the key's own length is more than enough room.
    std::vector<unsigned char> der(key.size());
    int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(key.data()),
                            static_cast<int>(key.size()));
    if (n <= 0)
        return "";
    // EVP_DecodeBlock counts padding as decoded zero bytes, which would change the hash. One byte
    // is taken off for each '=': "TWE=" decodes to 3 and leaves 2.
    while (!key.empty() && key.back() == '=')
    {
        key.pop_back();
        --n;
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(der.data(), static_cast<size_t>(n), digest, &len, EVP_sha256(), nullptr);
    std::string id;
    // Half of the digest gives the 32 letters, high nibble first: the byte 0x3f becomes "dp".
    for (int i = 0; i < 16; ++i)
    {
        id.push_back(static_cast<char>('a' + (digest[i] >> 4)));
        id.push_back(static_cast<char>('a' + (digest[i] & 15)));
    }
    return id;
}

// Owns the server and the chromium process. Start comes first, then any number of Ask calls, then
// Stop, which the destructor also calls.
class BankBrowser
{
public:
    // Chromium looks a host up by a file of this name, so config.js, the manifest's name field and
    // the manifest's file name must all agree; all three are built from this constant.
    static constexpr const char* kHostName = "org.vokt.kfbhost";

    // work: a folder of the test's own; host: the native-messaging host.
    BankBrowser(const std::string& work, const std::string& host) : m_work(work), m_host(host) {}
    ~BankBrowser() { Stop(); }

    // Empty until Start has read the copied manifest.
    const std::string& ExtensionId() const { return m_id; }
    // What chromium has written so far to its standard output and error; empty if there is no log
    // yet.
    std::string Log() const
    {
        std::ifstream in(m_work + "/chromium.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Starts the server and chromium and waits for the service worker.
    bool Start(long timeoutMs = 60000)
    {
        std::string ext = m_work + "/extension", udd = m_work + "/user-data";
        // The old copy is removed first for a fresh profile, and because cp -r into an existing
        // folder would put the extension one level deeper.
        std::string setup = "rm -rf '" + ext + "' '" + udd + "' && mkdir -p '" + udd +
                            "/NativeMessagingHosts' && cp -r '" KFB_E2E_EXTENSION_DIR "' '" + ext +
                            "'";
        // The server has to run before config.js is written, since its port is part of that file.
        if (system(setup.c_str()) != 0 || !m_server.Start())
            return false;
        m_id = ExtensionIdOf(ext + "/manifest.json");
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before chromium starts.
        std::ofstream(ext + "/config.js") << "const KFB_TEST_PORT = " << m_server.Port()
                                          << ";\nconst KFB_HOST_NAME = '" << kHostName << "';\n";
        Json::Value host(Json::objectValue);
        host["name"] = kHostName;
        host["description"] = "Bank interface native-messaging host";
        host["path"] = m_host;
        host["type"] = "stdio";
        // Chromium lets only the listed origins open the host, and the origin must end in a slash.
        host["allowed_origins"].append("chrome-extension://" + m_id + "/");
        std::ofstream(udd + "/NativeMessagingHosts/" + std::string(kHostName) + ".json")
            << host.toStyledString();

        std::vector<std::string> args = {KFB_E2E_CHROMIUM,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--disable-default-apps",
                                         "--user-data-dir=" + udd,
                                         "--load-extension=" + ext,
                                         "about:blank"};
        // The sandbox needs an unprivileged user; as root Chromium refuses it.
        if (geteuid() == 0)
            args.insert(args.begin() + 1, "--no-sandbox");
        // These pointers refer into the strings of args, so they are gathered after the insert
        // above, which moves the strings. All of it is built before the fork: the server's thread
        // is already running, and a child forked from a threaded process should do no more than
        // plain system calls before exec.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::string log = m_work + "/chromium.log";
        m_pid = fork();
        if (m_pid == 0)
        {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            // Reached only when exec fails. _exit leaves without running the parent's destructors
            // or flushing its buffers a second time; Start then gets no /ready and returns false.
            _exit(127);
        }
        std::string id;
        // The extension posts its own id to /ready. Comparing it with the computed one shows that
        // the host's manifest allows the extension that really runs.
        return m_pid > 0 && m_server.Take("/ready", &id, timeoutMs) && id == m_id;
    }

    // One request through the extension; the reply as Chromium handed it to
    // the service worker.
    bool Ask(const std::string& request, Json::Value* reply, long timeoutMs = 20000)
    {
        // Replies aren't matched to requests: Ask takes the oldest /reply. So one request at a
        // time, each Ask finished before the next. False on a timeout or when the reply isn't
        // JSON.
        m_server.Queue(request);
        std::string body;
        if (!m_server.Take("/reply", &body, timeoutMs))
            return false;
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        return r->parse(body.data(), body.data() + body.size(), reply, nullptr);
    }
    // Doesn't wait: true if a disconnect was already posted, which is then taken, so each is
    // reported once.
    bool Disconnected(std::string* why) { return m_server.Take("/disconnect", why, 0); }

    // Ends chromium by its pid (then whatever of it is left, by theirs).
    void Stop()
    {
        m_server.Stop();
        // Also needed because m_pid is -1 before a start, after a failed fork and after a stop,
        // and kill with -1 would signal every process the user may signal.
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        bool gone = false;
        // Up to 500 rounds of 20 ms, about ten seconds, for chromium to end by itself. waitpid
        // gives 0 while it runs and its pid once it has ended and been reaped.
        for (int i = 0; i < 500 && !gone; ++i)
        {
            gone = waitpid(m_pid, nullptr, WNOHANG) == m_pid;
            if (!gone)
                usleep(20000);
        }
        if (!gone)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
        // Only after chromium is gone, as its children become the test's own just then.
        EndLeftChildren();
    }
    pid_t Pid() const { return m_pid; }

private:
    // Chromium's helpers and the host it started, which the test (a child
    // subreaper) inherits when chromium ends: each waited for by its pid,
    // killed after a few seconds.
    void EndLeftChildren()
    {
        // Each round lists the children afresh, because a helper's own children may be inherited
        // only when that helper ends. Returns when none is left.
        long deadline = NowMs() + 5000;
        for (;;)
        {
            std::vector<pid_t> left = LeftChildren();
            if (left.empty())
                return;
            for (pid_t p : left)
            {
                if (NowMs() > deadline)
                    kill(p, SIGKILL);
                // Doesn't block, so one slow process holds up no other; a process killed just
                // above is reaped now or in a later round.
                waitpid(p, nullptr, WNOHANG);
            }
            usleep(20000);
        }
    }
    // Finds the processes by reading /proc: the test's direct children that have ended, or that
    // run chromium or the host.
    std::vector<pid_t> LeftChildren() const
    {
        std::vector<pid_t> found;
        DIR* d = opendir("/proc");
        if (d == nullptr)
            return found;
        for (dirent* e; (e = readdir(d)) != nullptr;)
        {
            // Names that aren't numbers, such as "self", give 0 and are skipped.
            pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            if (pid <= 0)
                continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The program's name stands in parentheses and may itself hold spaces or parentheses,
            // so the fields are counted from the last one: "42 (a) b) S 7" leaves "S 7", the state
            // and the parent's pid. A process that ended meanwhile gives an empty line and is
            // skipped.
            size_t close = line.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(line.substr(close + 1));
            char state = 0;
            long ppid = 0;
            rest >> state >> ppid;
            if (ppid != getpid())
                continue;
            char exe[4096] = {0};
            ssize_t n =
                readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
            // readlink adds no terminator, so the length comes from its result. The link of a
            // zombie can't be read, which is why the state alone is enough below.
            std::string image = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
            if (state == 'Z' || image.find("chromium") != std::string::npos || image == m_host)
                found.push_back(pid);
        }
        closedir(d);
        return found;
    }
    static long NowMs()
    {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
    }

    std::string m_work, m_host, m_id;
    LoopbackServer m_server;
    // Above zero only while there is a chromium to end.
    pid_t m_pid = -1;
};
}  // namespace tqtest

#endif
