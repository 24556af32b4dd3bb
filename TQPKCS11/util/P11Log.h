// The provider's debug lines from its units: handed to the sink the module
// sets (its debug log), dropped while none is set. No line carries a PIN, a
// key or other secret data.
#ifndef TQ_P11_LOG_H
#define TQ_P11_LOG_H

typedef void (*p11_log_sink_fn)(const char* line);

void p11_log_set_sink(p11_log_sink_fn sink);
// One line, printf-style, at most 1023 bytes (longer ones are cut).
void p11_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
