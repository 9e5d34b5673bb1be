// SA2 security access: seed/key exchange at level 0x11/0x12 and the interpreter of the
// byte-coded key program taken from the ODX-F file.
#include <vector>

#include "logging/log.h"
#include "uds/uds_internal.h"

namespace {

uint32_t UDS__u32Operand(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

// Runs the key program as a small register machine. r starts as the seed and is the result, c is a
// carry flag, and pc is a byte offset into the program. A missing operand, an opcode not listed
// below, or pc past the end stops the run and returns r as it stands.
uint32_t UDS__u32SA1Job(uint32_t seed, const uint8_t* program, uint32_t length, bool* pboOk) {
    uint32_t r = seed;
    bool c = false;
    uint32_t pc = 0;
    uint8_t loop = 0;
    uint32_t loopStart = 0;
    if (pboOk != nullptr) *pboOk = true;
    if (program == nullptr) return r;
    // steps counts every executed instruction, including those repeated through a loop jump, so
    // the bound also stops programs that jump back forever.
    for (uint32_t steps = 0;; ++steps) {
        if (steps >= UDS__SA2_MAX_STEPS) {
            LOG_vError("UDS: SA2 Program exceeds %u Instructions", UDS__SA2_MAX_STEPS);
            if (pboOk != nullptr) *pboOk = false;
            return r;
        }
        if (pc >= length) return r;
        const uint8_t op = program[pc];
        // pc < length holds at this point, so this subtraction cannot wrap. Each operand check
        // compares against it before any operand byte is read.
        const uint32_t left = length - pc - 1;  // operand bytes available behind the opcode
        switch (op) {
            case 0x81:
                // Rotate left by one: bit 31 goes into both c and bit 0. For example, 0x80000001
                // becomes 0x00000003 with c set.
                c = (r & 0x80000000u) != 0;
                r = (r << 1) | (c ? 1u : 0u);
                pc += 1;
                break;
            case 0x82:
                // Rotate right by one: bit 0 goes into both c and bit 31. For example, 0x00000003
                // becomes 0x80000001 with c set.
                c = (r & 1u) != 0;
                r = (r >> 1) | (c ? 0x80000000u : 0u);
                pc += 1;
                break;
            case 0x93: {
                if (left < 4) return r;
                const uint32_t v = UDS__u32Operand(program + pc + 1);
                const uint32_t sum = r + v;
                // An unsigned wrap marks the carry. For example, r = 0xFFFFFFFF and v = 2 give a
                // sum of 1, which is below r, so c is set.
                c = sum < r;
                r = sum;
                pc += 5;
                break;
            }
            case 0x84: {
                if (left < 4) return r;
                const uint32_t v = UDS__u32Operand(program + pc + 1);
                // c marks a borrow. For example, r = 1 and v = 2 give c true and r = 0xFFFFFFFF.
                c = r < v;
                r = r - v;
                pc += 5;
                break;
            }
            case 0x87:
                if (left < 4) return r;
                r ^= UDS__u32Operand(program + pc + 1);
                c = false;
                pc += 5;
                break;
            case 0x68:
                if (left < 1) return r;
                // Stores the count and the offset just after this two-byte instruction. A later
                // 0x68 overwrites both, so only one loop is tracked at a time.
                loop = program[pc + 1];
                pc += 2;
                loopStart = pc;
                break;
            case 0x49:
                pc += 1;
                // With a count of N ≥ 1 the body runs N times: each pass decrements the count and
                // jumps back while it is nonzero. A count of 0, or a 0x49 with no loop set, lets
                // the body run once.
                if (loop != 0) {
                    --loop;
                    if (loop != 0) pc = loopStart;
                }
                break;
            case 0x4A:
                if (left < 1) return r;
                // Conditional forward skip. When c is clear, the operand byte is the number of
                // bytes to skip beyond the two-byte instruction. When c is set, execution goes on
                // with the next instruction.
                pc += 2 + (c ? 0u : program[pc + 1]);
                break;
            case 0x6B:
                if (left < 1) return r;
                // Unconditional forward skip by the operand byte. Skips only move forward; 0x49 is
                // the only backward jump.
                pc += 2u + program[pc + 1];
                break;
            default:
                return r;
        }
    }
}

// Requests the seed, computes the key with the program, and sends the key through
// UDS_enSecurityAccess. Any failed step is logged and returns false.
bool UDS_boDoSA2Access(const uint8_t* program, uint32_t length) {
    std::vector<uint8_t> answer(UDS_u16BufMax(), 0);
    uint8_t request[2] = {0x27, UDS_SA_REQUEST_SEED};
    uint16_t n = UDS_u16BufMax();
    if (UDS__enSendUDS(IF_SOCKET_PHY, request, sizeof request, answer.data(), &n, UDS_SUPPRESS_POS_RESP_OFF) !=
        UDS_RES_OK) {
        return false;
    }
    // The positive answer must echo the requested subfunction in byte 1.
    if (answer[1] != UDS_SA_REQUEST_SEED) {
        LOG_vError("UDS: SA Wrong SubFct in Answer 0x%02X", answer[1]);
        return false;
    }
    const uint16_t seedLen = static_cast<uint16_t>(n - 2);
    // n also counts the service byte and the subfunction, so only a 4-byte seed is accepted. The
    // log reports n - 2.
    if (n != 6) {
        LOG_vError("UDS: SA2 Invalid Seed Size Received %d", static_cast<int>(seedLen));
        return false;
    }
    bool ok = true;
    // The seed is read big-endian from answer bytes 2 to 5. A run cut off at the step bound sends
    // no key.
    const uint32_t key = UDS__u32SA1Job(UDS__u32Operand(answer.data() + 2), program, length, &ok);
    if (!ok) return false;
    // The key goes out big-endian, in the same byte order as the seed.
    const uint8_t keyBytes[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                                 static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    if (UDS_enSecurityAccess(UDS_SA_SEND_KEY, keyBytes, 4, nullptr, nullptr) != UDS_RES_OK) {
        LOG_vError("UDS: SA2 Key not Accepted");
        return false;
    }
    LOG_vInfo("UDS: SA2 Key OK");
    return true;
}
