/*
 * Tests a simulated serial line pair: bytes written on one end come out of the other, shaped by
 * each end's parity, data bits, time-outs and pacing. The pair also keeps a record of what was
 * sent, and it can inject errors, make an end vanish and register names that OpenSerialLine
 * resolves. The fixture opens both ends before each test. Helpers change one setting at a time,
 * write and check the count, and run blocking reads and waits through BoundedCall, which closes
 * the line if the call passes its bound. Each test drives one end and checks the other end, the
 * pair's record or the error codes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include "platform/system_error.h"
#include "platform/virtual_line.h"
#include "support/bounded_call.h"

namespace vp = veltro::platform;
using vp::LineEnd;
using vp::Parity;
using namespace std::chrono_literals;
using veltro::test::BoundedCall;
using Steady = std::chrono::steady_clock;

namespace {

// Generous upper bound on scheduling delays under the sanitizers.
constexpr auto kSlack = 400ms;

// Whole milliseconds on the steady clock since t0, truncated by duration_cast; used for the lower
// and upper bounds of timing checks.
long long MsSince(Steady::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
}

// Every test gets a fresh pair with end A in a_ and end B in b_, both already open.
class VirtualLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        a_ = pair_.Open(LineEnd::kA);
        b_ = pair_.Open(LineEnd::kB);
        // A null line means Open failed; the fatal assert stops the test before any helper
        // dereferences it.
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
    }

    // Starts from a default LineSettings, so every field but parity and data bits takes its
    // default value; GetLastError is streamed into the message to show why a setting was refused.
    static void SetParity(vp::SerialLine& line, Parity parity, uint8_t dataBits = 8) {
        vp::LineSettings s;
        s.parity = parity;
        s.dataBits = dataBits;
        ASSERT_TRUE(line.SetSettings(s)) << vp::GetLastError();
    }

    // Only the read fields are set; the read test below shows the bound is constant plus per-byte
    // times the bytes asked, e.g. 40 + 4 * 15 = 100 ms.
    static void SetReadTimeout(vp::SerialLine& line, uint32_t constantMs, uint32_t perByteMs = 0) {
        vp::LineTimeouts t;
        t.readConstantMs = constantMs;
        t.readPerByteMs = perByteMs;
        ASSERT_TRUE(line.SetTimeouts(t));
    }

    // Takes the bytes by value so a brace list can be passed straight in; a partial write fails
    // the check on written.
    static void Send(vp::SerialLine& line, std::vector<uint8_t> bytes) {
        uint32_t written = 0;
        ASSERT_TRUE(line.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written));
        ASSERT_EQ(written, bytes.size());
    }

    struct WaitOutcome {
        bool ok;
        uint32_t events;  // 99 unless the wait wrote it
        // Taken in the same lambda right after WaitEvent, so the code belongs to that call and not
        // to a later one on the test thread.
        int32_t error;
    };

    // A wait that the test bounds: a failed check closes the line, which
    // ends it.
    static BoundedCall<WaitOutcome> WaitEventAsync(vp::SerialLine& line) {
        return BoundedCall<WaitOutcome>(
            [&line] {
                // The sentinel shows whether WaitEvent wrote the mask at all.
                uint32_t events = 99;
                const bool ok = line.WaitEvent(&events);
                return WaitOutcome{ok, events, vp::GetLastError()};
            },
            [&line] { line.Close(); });
    }

    // A read bounded by the test: a line with all-zero time-outs (the fresh
    // state) waits for every byte asked, so a byte that never comes would
    // hang the test. Past the bound the line is closed, which ends the read.
    static std::vector<uint8_t> ReadN(vp::SerialLine& line, uint32_t n) {
        BoundedCall<std::vector<uint8_t>> reader(
            [&line, n] {
                std::vector<uint8_t> buf(n);
                uint32_t got = 0;
                const bool ok = line.Read(buf.data(), n, &got);
                // EXPECT rather than ASSERT, because the lambda must still return a value; a
                // failed read still returns whatever arrived.
                EXPECT_TRUE(ok) << vp::GetLastError();
                // Shrinking to got makes a short read show as a shorter vector, e.g. one byte out
                // of five asked in the pacing test.
                buf.resize(got);
                return buf;
            },
            [&line] { line.Close(); });
        // Blocks until the read returns, either by itself or after the bound closes the line.
        return reader.get();
    }

    // Declared before a_ and b_, so both lines are destroyed before the pair they came from.
    vp::VirtualLinePair pair_;
    std::unique_ptr<vp::SerialLine> a_;
    std::unique_ptr<vp::SerialLine> b_;
};

// End A sends five bytes with mark parity and four with space. End B, whose settings are never
// changed, sends one byte; the record shows it with kNone.
TEST_F(VirtualLineTest, BytesCrossBothWaysAndTheSenderRecordShowsEachBytesParity) {
    SetParity(*a_, Parity::kMark);
    Send(*a_, {0x55, 0xFF, 0xFF, 0xA8, 0x31});
    SetParity(*a_, Parity::kSpace);
    Send(*a_, {0x55, 0x02, 0xD1, 0x08});
    Send(*b_, {0xFA});

    // One read of nine gets both sends in order, so a settings change between writes loses none of
    // the earlier bytes.
    EXPECT_EQ(ReadN(*b_, 9),
              (std::vector<uint8_t>{0x55, 0xFF, 0xFF, 0xA8, 0x31, 0x55, 0x02, 0xD1, 0x08}));
    EXPECT_EQ(ReadN(*a_, 1), std::vector<uint8_t>{0xFA});

    const std::vector<vp::WireByte> sent = pair_.TakeSent(LineEnd::kA);
    ASSERT_EQ(sent.size(), 9u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].parity, i < 5 ? Parity::kMark : Parity::kSpace) << i;
    }
    // TakeSent hands over the record and empties it.
    EXPECT_TRUE(pair_.TakeSent(LineEnd::kA).empty()) << "the record is taken out";
    EXPECT_EQ(pair_.TakeSent(LineEnd::kB), (std::vector<vp::WireByte>{{0xFA, Parity::kNone}}));
}

// The parity the sender uses, the parity the receiver expects, the byte sent, and whether the
// receiver should flag it.
struct ParityCase {
    Parity sent;
    Parity expected;
    uint8_t byte;
    bool error;
};

TEST_F(VirtualLineTest, ReceiverFlagsAParityMismatchOnceAndStillDeliversTheByte) {
    // A fixed parity bit is compared with the one the sender computed. With even sent and mark
    // expected, 0x01 has one set bit, so its even bit is 1 (mark) and matches; 0x03 has two, so
    // its bit is 0 (space) and is flagged. kNone on either side never flags.
    const ParityCase cases[] = {
        {Parity::kMark, Parity::kSpace, 0x55, true}, {Parity::kSpace, Parity::kMark, 0x55, true},
        {Parity::kMark, Parity::kMark, 0x55, false}, {Parity::kSpace, Parity::kSpace, 0x00, false},
        {Parity::kEven, Parity::kOdd, 0x01, true},   {Parity::kOdd, Parity::kOdd, 0x03, false},
        {Parity::kEven, Parity::kEven, 0x07, false}, {Parity::kEven, Parity::kMark, 0x01, false},
        {Parity::kEven, Parity::kMark, 0x03, true},  {Parity::kNone, Parity::kSpace, 0x55, false},
        {Parity::kMark, Parity::kNone, 0x55, false},
    };
    for (const ParityCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "sent " << int(c.sent) << " expected " << int(c.expected)
                                        << " byte " << int(c.byte));
        SetParity(*a_, c.sent);
        SetParity(*b_, c.expected);
        Send(*a_, {c.byte});
        // The 99 sentinels show that ClearErrors wrote both outputs.
        uint32_t errors = 99, inQueue = 99;
        ASSERT_TRUE(b_->ClearErrors(&errors, &inQueue));
        EXPECT_EQ(errors, c.error ? vp::kCeRxParity : 0u);
        EXPECT_EQ(inQueue, 1u);
        // A second call returns no flags while the byte stays queued, so the error is cleared
        // without dropping data.
        ASSERT_TRUE(b_->ClearErrors(&errors, &inQueue));
        EXPECT_EQ(errors, 0u) << "reported once";
        // Reading the byte empties B's queue, so the next case starts with inQueue at zero.
        EXPECT_EQ(ReadN(*b_, 1), std::vector<uint8_t>{c.byte});
    }
}

// The mask applies on both sides. A at 7 bits sends 0xFF as 0x7F. B at 5 bits sends 0xFF as 0x1F,
// and it also cuts A's 8-bit 0xFF to 0x1F on receipt.
TEST_F(VirtualLineTest, DataBitsCutTheByteOnBothSides) {
    SetParity(*a_, Parity::kNone, 7);
    Send(*a_, {0xFF});
    EXPECT_EQ(ReadN(*b_, 1), std::vector<uint8_t>{0x7F});
    SetParity(*b_, Parity::kNone, 5);
    SetParity(*a_, Parity::kNone, 8);
    Send(*b_, {0xFF});
    Send(*a_, {0xFF});
    EXPECT_EQ(ReadN(*a_, 1), std::vector<uint8_t>{0x1F});
    EXPECT_EQ(ReadN(*b_, 1), std::vector<uint8_t>{0x1F});
}

// Data bits of 4 and 9 and a baud of 0 are invalid parameters, while 1.5 stop bits is not
// supported; each refusal must leave the last good settings in place.
TEST_F(VirtualLineTest, SettingsThatADeviceCannotTakeFailClearlyAndLeaveTheOldOnes) {
    struct Bad {
        uint32_t baud;
        uint8_t dataBits;
        vp::StopBits stop;
        int32_t error;
    };
    const Bad cases[] = {
        {9600, 4, vp::StopBits::kOne, vp::kErrInvalidParameter},
        {9600, 9, vp::StopBits::kOne, vp::kErrInvalidParameter},
        {0, 8, vp::StopBits::kOne, vp::kErrInvalidParameter},
        {9600, 8, vp::StopBits::kOneAndHalf, vp::kErrNotSupported},
    };
    // Good settings are applied first, so a bad call that changed anything would show in
    // GetSettings below.
    vp::LineSettings good;
    good.baud = 38400;
    good.parity = Parity::kSpace;
    good.stopBits = vp::StopBits::kTwo;
    ASSERT_TRUE(a_->SetSettings(good));
    for (const Bad& c : cases) {
        vp::LineSettings s;
        s.baud = c.baud;
        s.dataBits = c.dataBits;
        s.stopBits = c.stop;
        EXPECT_FALSE(a_->SetSettings(s));
        EXPECT_EQ(vp::GetLastError(), c.error) << int(c.dataBits) << " " << c.baud;
    }
    vp::LineSettings now;
    ASSERT_TRUE(a_->GetSettings(&now));
    EXPECT_EQ(now.baud, 38400u);
    EXPECT_EQ(now.parity, Parity::kSpace);
    EXPECT_EQ(now.stopBits, vp::StopBits::kTwo);
}

// Frame and overrun only raise kEvErr, and ClearErrors returns both flags once. A break raises
// both kEvErr and kEvBreak.
TEST_F(VirtualLineTest, InjectedErrorsAreReportedOnceWithAnEvent) {
    ASSERT_TRUE(b_->SetEventMask(vp::kEvErr | vp::kEvBreak));
    pair_.InjectErrors(LineEnd::kB, vp::kCeFrame | vp::kCeOverrun);
    auto r = WaitEventAsync(*b_).get();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.events, vp::kEvErr);
    uint32_t errors = 0;
    ASSERT_TRUE(b_->ClearErrors(&errors, nullptr));
    EXPECT_EQ(errors, vp::kCeFrame | vp::kCeOverrun);
    ASSERT_TRUE(b_->ClearErrors(&errors, nullptr));
    EXPECT_EQ(errors, 0u);
    pair_.InjectErrors(LineEnd::kB, vp::kCeBreak);
    r = WaitEventAsync(*b_).get();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.events, vp::kEvErr | vp::kEvBreak);
    // The other end saw nothing.
    ASSERT_TRUE(a_->ClearErrors(&errors, nullptr));
    EXPECT_EQ(errors, 0u);
}

// Three mismatched bytes give one wait that reports the char and error events together;
// ClearErrors shows a single parity flag, and all three bytes stay queued.
TEST_F(VirtualLineTest, ParityErrorRaisesTheErrorEventWithTheCharEvent) {
    SetParity(*a_, Parity::kMark);
    SetParity(*b_, Parity::kSpace);
    ASSERT_TRUE(b_->SetEventMask(vp::kEvRxChar | vp::kEvErr));
    Send(*a_, {0x55, 0x00, 0x01});
    const auto r = WaitEventAsync(*b_).get();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.events, vp::kEvRxChar | vp::kEvErr);
    uint32_t errors = 0, inQueue = 0;
    ASSERT_TRUE(b_->ClearErrors(&errors, &inQueue));
    EXPECT_EQ(errors, vp::kCeRxParity);
    EXPECT_EQ(inQueue, 3u);
}

// The per-byte part counts the four bytes asked, not the two that came, so the read lasts at least
// 100 ms and returns true with got = 2.
TEST_F(VirtualLineTest, ReadEndsAfterConstantPlusPerByteWithWhatHasCome) {
    SetReadTimeout(*b_, 40, 15);  // 40 + 4 * 15 = 100 ms
    Send(*a_, {1, 2});
    std::vector<uint8_t> buf(4);
    uint32_t got = 99;
    const auto t0 = Steady::now();
    ASSERT_TRUE(b_->Read(buf.data(), 4, &got)) << "a short read is not a failure";
    const auto ms = MsSince(t0);
    EXPECT_EQ(got, 2u);
    EXPECT_GE(ms, 100);
    EXPECT_LT(ms, 100 + kSlack.count());
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 2);
}

TEST_F(VirtualLineTest, TimeOutsTooLongForTheClockMeanNoTimeOutNotAnImmediateEnd) {
    // 2500 bytes times a multiplier of 2^32 - 1 ms is more than the
    // steady clock's nanoseconds can hold.
    struct Case {
        uint32_t constantMs;
        uint32_t perByteMs;
    };
    constexpr uint32_t kMax = UINT32_MAX;
    constexpr uint32_t kN = 2500;
    for (const Case& c : {Case{0, kMax}, Case{kMax, kMax}, Case{kMax, 0}}) {
        SetReadTimeout(*b_, c.constantMs, c.perByteMs);
        // The writer starts 30 ms late, so the read is already waiting when the 2500 bytes arrive.
        auto writer = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(30ms);
            Send(*a_, std::vector<uint8_t>(kN, 0x5A));
        });
        EXPECT_EQ(ReadN(*b_, kN).size(), kN) << c.constantMs << " + n * " << c.perByteMs;
        // get() joins the writer and passes on any exception it threw.
        writer.get();
        // Empties both directions, so the next case starts with nothing queued.
        ASSERT_TRUE(b_->Purge(true, true));
    }
}

TEST_F(VirtualLineTest, PacedBytesLetAReadTimeOutInTheMiddleOfAFrame) {
    // Bytes are due at 400, 800, ... ms; the read ends 600 ms after it
    // began, so it may begin up to 200 ms late and still see one byte only.
    pair_.SetPacing(LineEnd::kA, 400ms);
    // A constant of 600 ms with no per-byte part.
    SetReadTimeout(*b_, 600);
    const auto t0 = Steady::now();
    Send(*a_, {0x55, 0x05, 0x01, 0x02, 0x03});
    EXPECT_EQ(ReadN(*b_, 5), std::vector<uint8_t>{0x55}) << "only the first byte is due in time";
    EXPECT_GE(MsSince(t0), 600);

    SetReadTimeout(*b_, 0);  // all zero: wait for every byte asked
    EXPECT_EQ(ReadN(*b_, 4), (std::vector<uint8_t>{0x05, 0x01, 0x02, 0x03}));
    // The fifth byte is due at 5 * 400 = 2000 ms after the send.
    EXPECT_GE(MsSince(t0), 5 * 400);
}

// With 30 ms pacing, the event must wait until all four bytes have reached B, which is why B
// already holds four when the wait ends.
TEST_F(VirtualLineTest, TxEmptyComesOnlyOnceThePeerHasEveryByte) {
    pair_.SetPacing(LineEnd::kA, 30ms);
    ASSERT_TRUE(a_->SetEventMask(vp::kEvTxEmpty));
    Send(*a_, {1, 2, 3, 4});
    const auto r = WaitEventAsync(*a_).get();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.events, vp::kEvTxEmpty);
    uint32_t inQueue = 0;
    ASSERT_TRUE(b_->ClearErrors(nullptr, &inQueue));
    EXPECT_EQ(inQueue, 4u);
}

// B sends unpaced and A sends paced. SetSettings on A returns only once A's three bytes are at B.
// Changing B's settings afterwards keeps both received queues intact.
TEST_F(VirtualLineTest, SetSettingsWaitsForTheOutputAndKeepsWhatWasReceived) {
    pair_.SetPacing(LineEnd::kA, 30ms);
    Send(*b_, {7, 8, 9});
    Send(*a_, {1, 2, 3});
    SetParity(*a_, Parity::kSpace);
    uint32_t inQueue = 0;
    ASSERT_TRUE(b_->ClearErrors(nullptr, &inQueue));
    EXPECT_EQ(inQueue, 3u) << "the settings changed before the output had drained";
    SetParity(*b_, Parity::kMark);
    EXPECT_EQ(ReadN(*b_, 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(ReadN(*a_, 3), (std::vector<uint8_t>{7, 8, 9}));
}

TEST_F(VirtualLineTest, WaitEventReportsArrivalAndMaskChange) {
    ASSERT_TRUE(b_->SetEventMask(vp::kEvRxChar));
    auto waiter = WaitEventAsync(*b_);
    // A 50 ms timeout shows the wait does not end before any byte arrives.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    Send(*a_, {0x42});
    const auto r = waiter.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.events, vp::kEvRxChar);

    // An event already reported does not come again.
    auto second = WaitEventAsync(*b_);
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(b_->SetEventMask(vp::kEvRxChar | vp::kEvTxEmpty));
    const auto m = second.get();
    EXPECT_TRUE(m.ok);
    // ok is true here, unlike a cancel, while events stays 0.
    EXPECT_EQ(m.events, 0u) << "a mask change ends the wait with no events";
}

TEST_F(VirtualLineTest, CancelWaitEndsAWaitFromAnotherThreadAndAlsoTheNextOne) {
    ASSERT_TRUE(b_->SetEventMask(vp::kEvRxChar));
    // std::clock measures process CPU time, so the check covers the waiting thread too.
    const std::clock_t cpu0 = std::clock();
    auto waiter = WaitEventAsync(*b_);
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    EXPECT_LT(double(std::clock() - cpu0) / CLOCKS_PER_SEC, 0.1) << "an idle wait costs no CPU";
    b_->CancelWait();
    ASSERT_EQ(waiter.wait_for(kSlack), std::future_status::ready);
    const auto r = waiter.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, vp::kErrOperationAborted);

    // A cancel with no wait under way is kept and ends the next wait at once.
    b_->CancelWait();
    const auto early = WaitEventAsync(*b_).get();
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.error, vp::kErrOperationAborted);

    ASSERT_TRUE(b_->SetEventMask(0));
    const auto empty = WaitEventAsync(*b_).get();
    EXPECT_FALSE(empty.ok) << "an empty mask would wait forever";
    EXPECT_EQ(empty.error, vp::kErrInvalidParameter);
}

// Close from another thread aborts the wait, sets the handle to -1 and makes later calls fail with
// kErrInvalidHandle.
TEST_F(VirtualLineTest, CloseEndsAWaitUnderWayOnAnotherThread) {
    ASSERT_TRUE(b_->SetEventMask(vp::kEvRxChar));
    auto waiter = WaitEventAsync(*b_);
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    b_->Close();
    const auto r = waiter.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, vp::kErrOperationAborted);
    EXPECT_EQ(b_->Handle(), -1);
    EXPECT_FALSE(b_->Purge(true, true));
    EXPECT_EQ(vp::GetLastError(), vp::kErrInvalidHandle);
}

TEST_F(VirtualLineTest, PurgeDropsQueuedInputAndBytesStillOnTheWay) {
    Send(*a_, {1, 2, 3});
    // On the receiving end the second flag drops the three queued bytes.
    ASSERT_TRUE(b_->Purge(false, true));
    uint32_t inQueue = 99;
    ASSERT_TRUE(b_->ClearErrors(nullptr, &inQueue));
    EXPECT_EQ(inQueue, 0u);

    pair_.SetPacing(LineEnd::kA, 100ms);
    Send(*a_, {4, 5, 6});
    // On the sending end the first flag drops bytes still waiting for their paced time; none
    // arrive within 250 ms, yet the record holds all six bytes written.
    ASSERT_TRUE(a_->Purge(true, false));
    SetReadTimeout(*b_, 250);
    EXPECT_TRUE(ReadN(*b_, 3).empty());
    EXPECT_EQ(pair_.TakeSent(LineEnd::kA).size(), 6u) << "purged bytes were sent all the same";
}

// A read with zero time-outs blocks until Vanish ends it with kErrDeviceNotConnected. Every later
// call on that handle fails the same way, even after Restore. Only a fresh Open works again, and
// it gets bytes sent after it opened.
TEST_F(VirtualLineTest, AVanishedDeviceFailsTheCallUnderWayAndEveryLaterOneUntilReopened) {
    SetReadTimeout(*b_, 0);
    BoundedCall<std::pair<bool, int32_t>> reader(
        [&] {
            uint8_t buf[4];
            uint32_t got = 0;
            const bool ok = b_->Read(buf, 4, &got);
            return std::make_pair(ok, vp::GetLastError());
        },
        [&] { b_->Close(); });
    EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
    pair_.Vanish(LineEnd::kB);
    ASSERT_EQ(reader.wait_for(kSlack), std::future_status::ready);
    const auto r = reader.get();
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, vp::kErrDeviceNotConnected);

    uint32_t written = 0;
    EXPECT_FALSE(b_->Write("x", 1, &written));
    EXPECT_EQ(vp::GetLastError(), vp::kErrDeviceNotConnected);
    EXPECT_FALSE(b_->ClearErrors(nullptr, nullptr));
    EXPECT_EQ(vp::GetLastError(), vp::kErrDeviceNotConnected);
    Send(*a_, {1});  // into the void, as with a pulled cable

    EXPECT_EQ(pair_.Open(LineEnd::kB), nullptr);
    EXPECT_EQ(vp::GetLastError(), vp::kErrFileNotFound);

    pair_.Restore(LineEnd::kB);
    EXPECT_FALSE(b_->ClearErrors(nullptr, nullptr)) << "a line opened before stays dead";
    b_->Close();
    auto again = pair_.Open(LineEnd::kB);
    ASSERT_NE(again, nullptr);
    Send(*a_, {2});
    EXPECT_EQ(ReadN(*again, 1), std::vector<uint8_t>{2});
}

// A registered name passes through SerialDevicePath unchanged and opens end A, one holder at a
// time. Another pair cannot take the name, and an empty name is invalid. After Unregister the name
// falls through to a device lookup, and then it is free for another pair.
TEST(VirtualLineRegistry, OpenByNameOneAtATimeAndFallThroughOnceUnregistered) {
    const std::string name = "VTEST-LINE-1";
    vp::VirtualLinePair pair;
    ASSERT_TRUE(pair.Register(name, LineEnd::kA));
    EXPECT_EQ(vp::SerialDevicePath(name), name);

    auto first = vp::OpenSerialLine(name);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->Handle(), -1);
    EXPECT_TRUE(pair.IsOpen(LineEnd::kA));
    EXPECT_EQ(vp::OpenSerialLine(name), nullptr);
    EXPECT_EQ(vp::GetLastError(), vp::kErrAccessDenied);

    auto peer = pair.Open(LineEnd::kB);
    ASSERT_NE(peer, nullptr);
    uint32_t n = 0;
    ASSERT_TRUE(peer->Write("hi", 2, &n));
    char buf[2] = {};
    vp::LineTimeouts bounded;
    bounded.readConstantMs = 5000;  // a fresh line would wait for ever
    ASSERT_TRUE(first->SetTimeouts(bounded));
    ASSERT_TRUE(first->Read(buf, 2, &n));
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(std::string(buf, 2), "hi");

    first.reset();  // destroying the line closes it
    EXPECT_FALSE(pair.IsOpen(LineEnd::kA));
    // The returned line is a temporary, so end A is closed again at the end of this statement.
    EXPECT_NE(vp::OpenSerialLine(name), nullptr);

    vp::VirtualLinePair other;
    EXPECT_FALSE(other.Register(name, LineEnd::kA));
    EXPECT_EQ(vp::GetLastError(), vp::kErrAccessDenied);
    EXPECT_FALSE(other.Register("", LineEnd::kA));
    EXPECT_EQ(vp::GetLastError(), vp::kErrInvalidParameter);

    pair.Unregister(name);
    EXPECT_EQ(vp::OpenSerialLine(name), nullptr) << "falls through to a device that does not exist";
    EXPECT_EQ(vp::GetLastError(), vp::kErrFileNotFound);
    EXPECT_TRUE(other.Register(name, LineEnd::kB));
}

// The name lasts only as long as its pair. Once the pair is destroyed, COM7 maps to the device
// path /dev/ttyS6, one below the number in the name.
TEST(VirtualLineRegistry, ANameGoesWithItsPairAndMayShadowAComName) {
    {
        vp::VirtualLinePair pair;
        ASSERT_TRUE(pair.Register("COM7", LineEnd::kA));
        EXPECT_EQ(vp::SerialDevicePath("COM7"), "COM7");
        EXPECT_NE(vp::OpenSerialLine("COM7"), nullptr);
    }
    EXPECT_EQ(vp::SerialDevicePath("COM7"), "/dev/ttyS6");
}

}  // namespace
