// Windows-style helpers over POSIX, so that the system's code keeps its names.
#ifndef TQ_PLATFORM_API_H
#define TQ_PLATFORM_API_H

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_PATH               260
#define OS_VERSION_BUFFER_SIZE 1024

void* LoadLibrary(const char* path);
void* GetProcAddress(void* handle, const char* name);
int FreeLibrary(void* handle);
int SetCurrentDirectory(const char* path);
long GetCurrentProcessId(void);
unsigned long GetCurrentThreadId(void);
void SetLastError(unsigned long code);
unsigned long GetLastError(void);
void Sleep(unsigned long milliseconds);

char* _strlwr(char* text);
char* _strupr(char* text);
int lstrcmp(const char* a, const char* b);
char* lstrcpy(char* dst, const char* src);
char* lstrcat(char* dst, const char* src);
int lstrlen(const char* text);
int min(int a, int b);

// Writes the first line of /etc/issue, up to its first backslash, into a
// buffer of OS_VERSION_BUFFER_SIZE bytes. 1, or 0 for a null buffer.
int getOSversion_Linux(char* buffer);

unsigned long GetModuleFileName(void* handle, char* buffer, unsigned long size);
int GetOSLanguage(char* name);
int tokenInfoConvert32to64(const void* in, void* out);
int tokenInfoConvert64to32(const void* in, void* out);

#ifdef __cplusplus
}
#endif

#endif
