// The key manager's start: banner, utility library, command line, single
// instance, paths, window, signals and event loop. Every way out is exit
// status 0.
#ifndef TQ_MANAGER_START_H
#define TQ_MANAGER_START_H

int kfbukeyMain(int argc, char** argv);

#endif
