// The request groups of a certificate-request list: groups joined by "||",
// each of four fields joined by "|" (subject DN, algorithm, hash, usage), and
// the DER form of an SM2 signature inside a request.
#ifndef KFB_REQUEST_GROUPS_H
#define KFB_REQUEST_GROUPS_H

#include <cstddef>
#include <string>
#include <vector>

namespace kfbtext
{
const size_t kMaxRequestList = 2599;
const size_t kMaxRequestGroup = 259;

struct RequestGroup
{
    std::string dn;
    unsigned long alg = 0, bits = 0;  // 0x20000 RSA or 0x10000 SM2
    unsigned long hashId = 0;         // 4, 5, 6, 7 or 16
    unsigned long usage = 0;          // the key usage 2, 4 or 8
};

// Every group of the list read and checked before anything is made: 0;
// 105 for a list or group too long, an empty group, a name not in the
// table or a hash the algorithm does not sign with (SM2 takes SM3, RSA the
// SHA family); 1009 for a group of other than four fields.
int ReadRequestGroups(const std::string& list, std::vector<RequestGroup>* groups);

// One group of a list read and checked the same way.
int ReadRequestGroup(const std::string& group, RequestGroup* g);

// A group of the four fields given apart: false for an empty DN, one longer
// than a group, a name not in the table or a hash the algorithm does not
// sign with.
bool RequestGroupOf(const std::string& dn, const std::string& alg, const std::string& hash,
                    const std::string& usage, RequestGroup* g);

// r || s (32 bytes each) as the DER SEQUENCE of two minimal INTEGERs.
std::vector<unsigned char> Sm2SignatureDer(const unsigned char* rs);
}  // namespace kfbtext

#endif
