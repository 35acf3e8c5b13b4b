// zar-sim's scenario reader against any file, and the board model against
// any scenario the reader accepts.
//
// The reader may refuse a file only with ScenarioError; any other exception
// escaping it ends the fuzzer. An accepted scenario must let the board answer
// every command of the protocol.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "sim/board.h"
#include "sim/scenario.h"
#include "temp_dir.h"

using veltro::fuzz::Bytes;

namespace {

std::vector<Bytes> Commands() {
    Bytes i2cLong{0x66};
    for (int i = 0; i < 127; ++i) {
        i2cLong.push_back(static_cast<uint8_t>(i));
        i2cLong.push_back(0x71);
    }
    Bytes jtagInstr{0x55, 3, 0, 1, 0, 0x00, 0x20};
    jtagInstr.resize(jtagInstr.size() + 8, 0);
    return {
        {0xEA},
        {0xF8},
        {0xF0},
        {0xEE, 0x08, 0x02, 0x00, 0x73, 0x62, 0x00},
        {0xEA},
        {0x68},
        {0x69},
        {0x69},
        {0xE2, 0x10},
        {0xE2, 0xFF},
        i2cLong,
        {0x64, 0x01, 0x71, 0x0E, 0x00},
        {0x00},
        {0x4B},
        jtagInstr,
        {0x56, 3, 0, 1, 1, 0},
        {0x57, 3, 0, 1, 0},
        {0x82},
        {0xF7},
        {},
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<Bytes> commands = Commands();
    const std::string path =
        veltro::fuzz::TempDir::Instance().Write("scenario.json", Bytes(data, data + size));
    veltro::sim::Scenario scenario;
    try {
        scenario = veltro::sim::LoadScenarioFile(path);
    } catch (const veltro::sim::ScenarioError& e) {
        FUZZ_CHECK(std::string(e.what()).rfind("scenario: ", 0) == 0, e.what());
        return 0;
    }
    veltro::sim::Board board(scenario);
    for (int round = 0; round < 2; ++round) {
        board.Connect();
        for (const Bytes& command : commands) {
            board.Handle(command);
        }
    }
    return 0;
}
