// The debug log: one line per call, only while the log folder exists.
//
// Every line of every log goes through one open: a regular file of the
// writing user or root, in a folder of that user or root that nobody else may
// write into (or a sticky one), opened in append mode without following a
// link and without blocking. Anything else at the path (a pipe, a device, a
// link, another user's file or folder) is skipped at once.
#ifndef TQ_LOG_H
#define TQ_LOG_H

#include <cstdarg>

class TQLog
{
public:
    TQLog() {}
    static void WriteLog(unsigned long level, const char* file, long line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    static void DaemonWriteLog(unsigned long level, const char* file, long line, const char* format,
                               ...) __attribute__((format(printf, 4, 5)));
    // One line in the log's layout appended to path, whether or not the log
    // folder exists (for traces that name their own file), under the same
    // rules for path and its folder. The last error is kept.
    static void WriteLineTo(const char* path, const char* file, long line, const char* format,
                            va_list args);
    // The same with a tag in place of the source's place ("<tag> : Process..."),
    // for a library whose log names itself.
    static void WriteTaggedLineTo(const char* path, const char* tag, const char* format,
                                  va_list args);
};

#define TQ_LOG(level, ...)        TQLog::WriteLog((level), __FILE__, __LINE__, __VA_ARGS__)
#define TQ_DAEMON_LOG(level, ...) TQLog::DaemonWriteLog((level), __FILE__, __LINE__, __VA_ARGS__)

#endif
