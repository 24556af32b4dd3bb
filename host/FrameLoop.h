// The host's frame loop (see FrameLoop.cpp).
#ifndef KFB_FRAME_LOOP_H
#define KFB_FRAME_LOOP_H

#include "KfbBankApi.h"

namespace kfbhost
{
// Serves requests from inFd until a zero length, the end of input, a read
// error or a failed write of a reply to replyFd. A frame of 65536 bytes or
// more is read away and answered with 0x10000001 and an empty method; a
// request that is not a JSON object with "Method" gets no reply.
void ServeFrames(int inFd, int replyFd, PFN_CallFunction call);
}  // namespace kfbhost

#endif
