// Command line, single-instance test and small text helpers of the programs.
#ifndef TQ_COMMAND_LINE_H
#define TQ_COMMAND_LINE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TQ_OPTION
{
    const char* name;
    int flag;
} TQ_OPTION;

// "-d" (accepted, unused) and "-sys" (the key manager starts hidden), ended by a null name.
extern TQ_OPTION g_options[];
#define TQ_OPTION_D   0
#define TQ_OPTION_SYS 1

int parse_commandline(int argc, char** argv);

// 1 and the pid of the other instance when another process runs the program
// whose full path is given, else 0. A process counts only when it runs that
// program (ProcessRunsProgram), not when it merely carries the path as its
// command.
int findpid_selfProcess(long* pid, const char* fullPath);
// The same, counting only the processes for which counts answers 1 (in
// place of ProcessRunsProgram).
int findpid_selfProcessCounted(long* pid, const char* fullPath, int (*counts)(long pid));

// 1 when the live process pid runs the program at fullPath: its program as
// the kernel shows it (/proc/<pid>/exe) is that file, also when the file has
// been replaced since the process started. 0 otherwise, also when it cannot
// be read (another user's process, for a caller that is not root).
int ProcessRunsProgram(long pid, const char* fullPath);

// Quick rating of an eight-character PIN: 0xFF00 weak, 0xFF01 middle, 0xFF02 strong.
unsigned long GetPinDegree(const char* pin);

int ccidShortName(const char* name, char* out);
void formatLabelName(unsigned char* label, int size);

#ifdef __cplusplus
}
#endif

#endif
