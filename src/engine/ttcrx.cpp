// TTCrx: the JTAG identifier ten times, then the registers that carry CcbId.

#include <string>

#include "engine/run.h"

namespace veltro::engine {

namespace {

constexpr int kIdReads = 10;

}  // namespace

void TestRun::Ttcrx() {
    Output("-------TTCrx (BGA)------\r\n");

    bool idOk = false;
    for (int read = 1; read <= kIdReads; ++read) {
        AddProgress(kTtcrx, 9);
        uint32_t id = 0;
        StopPoint();
        if (command_.RdJtagId(&id) != 1) {
            ErrorLine();
            idOk = false;
            break;
        }
        Outputf("ID=%08X\r\n", id);
        if (!Checks(kTtcrx, read).JudgeAll(JtagIdChecks(), id)) {
            idOk = false;
            break;
        }
        idOk = read == kIdReads;
    }

    // The registers are read whatever the identifier gave: they carry CcbId.
    TtcRegisters regs;
    StopPoint();
    bool regsOk = false;
    if (command_.RdTTCRegs(regs.bytes.data()) == 1) {
        state_.CcbId = (regs.bytes[5] & 0x3F) * 256 + regs.bytes[4];
        regs.ccbId = state_.CcbId;
        std::string hex;
        BytesToHex(regs.bytes.data(), regs.bytes.size(), hex);
        Output(hex + "\r\n");
        regsOk = Checks(kTtcrx).JudgeAll(RegisterChecks(), regs);
    } else {
        ErrorLine();
    }
    Verdict(kTtcrx, idOk && regsOk);
}

}  // namespace veltro::engine
