/*
 * Checks the firmware's core logic with hand-built frames and made-up millisecond times, so no
 * hardware or real clock is involved. The frame helpers write raw bytes, which go either straight
 * into a FrameParser or, often through Rig, into a Machine whose outputs, state bits, trip counts
 * and telemetry are then compared with fixed expectations. Each check builds its own parsers and
 * machines, so the checks share no state but the CheckLog and can run in any order. A failed
 * condition is counted and reported there, and the check carries on. The table at the end pairs
 * each check with the name a runner can show.
 */
#include "core_checks.h"

#include <string.h>

#include "core/crc16.h"
#include "core/failsafe.h"
#include "core/frame_parser.h"
#include "core/machine.h"
#include "core/machine_settings.h"
#include "core/pulse_outputs.h"
#include "core/telemetry_encoder.h"

namespace vqfw {
namespace {

// Needs a CheckLog called log in scope. It does not return on failure, so later conditions still
// run and may fail as a consequence of the first. The detail, mostly a case index or a time, tells
// which round of a loop failed; it is evaluated only on failure.
#define FW_CHECK(condition, detail)                                             \
  do {                                                                          \
    if (!(condition)) {                                                         \
      ++log.failures;                                                           \
      log.report(log.context, log.check, __LINE__, #condition, (long)(detail)); \
    }                                                                           \
  } while (0)

// Test-side frame writer, kept apart from the parser it checks.
struct Bytes16 {
  // Offsets used below: 0 magic, 1 version, 2 flags, 3 reserved, 4-5 seq, 6-7 servo, 8-9 motor,
  // 10-13 reserved, 14-15 CRC. The two-byte fields are stored low byte first.
  uint8_t b[16];
};

// The CRC covers bytes 0 to 13, so sealing must come after the last edit of those bytes. A check
// that alters a field and seals again gets a frame whose only fault is that field; one that does
// not seal again gets a CRC mismatch. The frame is taken by value, so the caller's copy stays as
// it was.
Bytes16 seal(Bytes16 frame) {
  const uint16_t crc = crc16(frame.b, 14);
  frame.b[14] = static_cast<uint8_t>(crc & 0xFF);
  frame.b[15] = static_cast<uint8_t>(crc >> 8);
  return frame;
}

// Builds a sealed frame without checking ranges, which lets callers write values the parser has to
// refuse. Byte 3 and bytes 10 to 13 stay zero from the initialiser, as the format demands.
Bytes16 command_bytes(uint16_t seq, bool armed, int16_t servo, int16_t motor,
                      bool bucket_power = false, bool actuator_extend = false) {
  Bytes16 frame = {};
  frame.b[0] = 0xA5;
  frame.b[1] = 0x01;
  frame.b[2] =
      static_cast<uint8_t>((armed ? 1 : 0) | (bucket_power ? 2 : 0) | (actuator_extend ? 4 : 0));
  frame.b[4] = static_cast<uint8_t>(seq & 0xFF);
  frame.b[5] = static_cast<uint8_t>(seq >> 8);
  // Going through uint16_t gives the two's complement bit pattern before the bytes are split: a
  // motor of -1000 becomes 0xFC18 and is stored as 0x18, 0xFC.
  const auto us = static_cast<uint16_t>(servo);
  const auto um = static_cast<uint16_t>(motor);
  frame.b[6] = static_cast<uint8_t>(us & 0xFF);
  frame.b[7] = static_cast<uint8_t>(us >> 8);
  frame.b[8] = static_cast<uint8_t>(um & 0xFF);
  frame.b[9] = static_cast<uint8_t>(um >> 8);
  return seal(frame);
}

// Feeds bytes, counting the frames accepted and keeping the last one.
struct Fed {
  int accepted = 0;
  MachineCommand last = {};
};

// The parser keeps unfinished bytes between calls, so one stream may be fed in several pieces.
// fed.last changes only when a frame is accepted; after a refused frame it still holds the earlier
// command.
void feed_all(FrameParser& parser, const uint8_t* bytes, size_t length, Fed& fed) {
  for (size_t i = 0; i < length; ++i) {
    MachineCommand command;
    if (parser.feed(bytes[i], &command)) {
      ++fed.accepted;
      fed.last = command;
    }
  }
}

void feed_frame(FrameParser& parser, const Bytes16& frame, Fed& fed) {
  feed_all(parser, frame.b, 16, fed);
}

// --- parser ---------------------------------------------------------------

void check_crc_reference(CheckLog& log) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0x29B1 is the published check value for these nine digits with the CRC-16 of polynomial 0x1021
  // and initial value 0xFFFF. It ties crc16 to something outside this code, which matters because
  // seal uses the same function as the parser's frames are tested with.
  FW_CHECK(crc16(digits, 9) == 0x29B1, 0);
  // The worked example of the frame: seq 1, servo 500, motor -1000, armed,
  // actuator extended.
  const Bytes16 frame = command_bytes(1, true, 500, -1000, false, true);
  // The CRC is 0x98A2, so the low byte 0xA2 comes first.
  FW_CHECK(frame.b[14] == 0xA2 && frame.b[15] == 0x98, frame.b[14]);
}

void check_parser_fields(CheckLog& log) {
  struct Case {
    uint16_t seq;
    bool armed, bucket, actuator;
    int16_t servo, motor;
  };
  // The rows cover both ends of the servo and motor range, the largest seq, each switch on and
  // off, and fields that contain the magic byte: 0x01A5 is stored as 0xA5 0x01, the same pair that
  // opens a frame.
  const Case cases[] = {
      {0, false, false, false, 0, 0},
      {1, true, false, true, 500, -1000},
      {65535, false, true, false, -1000, 1000},
      {0x01A5, true, true, true, 1000, -1},
      {0xA5A5, false, false, true, -421, 0x01A5},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    FrameParser parser;
    Fed fed;
    feed_frame(parser, command_bytes(c.seq, c.armed, c.servo, c.motor, c.bucket, c.actuator), fed);
    FW_CHECK(fed.accepted == 1, i);
    FW_CHECK(fed.last.seq == c.seq && fed.last.servo == c.servo && fed.last.motor == c.motor, i);
    FW_CHECK(fed.last.armed == c.armed && fed.last.bucket_power == c.bucket &&
                 fed.last.actuator_extend == c.actuator,
             i);
    FW_CHECK(parser.held() == 0 && parser.rejected_total() == 0, i);
  }
}

// Three frames back to back, handed to the machine in two reads split at
// every position: all three arrive, in order, whatever the split.
void check_split_at_every_byte(CheckLog& log) {
  uint8_t stream[48];
  const Bytes16 frames[3] = {command_bytes(7, false, 100, 0), command_bytes(8, false, -200, 0),
                             command_bytes(9, false, 300, 0)};
  for (int f = 0; f < 3; ++f) memcpy(stream + 16 * f, frames[f].b, 16);
  // Split 0 and split 48 are included, so one of the two reads is empty there, and receive() has
  // to accept a length of zero without losing its place.
  for (size_t split = 0; split <= sizeof stream; ++split) {
    Machine machine{MachineSettings{}};
    machine.receive(stream, split, 10);
    machine.receive(stream + split, sizeof stream - split, 20);
    FW_CHECK(machine.parser().accepted() == 3, split);
    FW_CHECK(machine.last_seq() == 9, split);
    FW_CHECK(machine.parser().rejected_total() == 0 && machine.parser().skipped_bytes() == 0,
             split);
  }
}

void check_noise_between_frames(CheckLog& log) {
  struct Noise {
    const char* name;
    uint8_t bytes[24];
    size_t length;
    uint32_t crc_rejects;  // candidates that noise starts and the next frame ends
  };
  // With "magic and version", the two noise bytes and the first 14 bytes of the next frame fill a
  // 16-byte candidate, whose CRC fails. The parser must then search the bytes it already holds, or
  // it would lose the real frame that starts at the third one. A 0xA5 not followed by 0x01 never
  // becomes a candidate, so those rows expect no rejection.
  const Noise noises[] = {
      {"zeros", {0, 0, 0, 0}, 4, 0},
      {"boot text", {'e', 't', 's', ' ', 'J', 'u', 'n', ' ', '8', '\r', '\n'}, 11, 0},
      {"lone magic", {0xA5}, 1, 0},
      {"magic twice", {0xA5, 0xA5}, 2, 0},
      {"magic and version", {0xA5, 0x01}, 2, 1},
      {"magic, version and more", {0x33, 0xA5, 0x01, 0x00, 0x07}, 5, 1},
      // Two candidates: from the first 0xA5 and from the second.
      {"false start twice", {0xA5, 0x01, 0xA5, 0x01, 0x22}, 5, 2},
      {"version first", {0x01, 0x01, 0xA5, 0x02}, 4, 0},
      {"all ones",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       20,
       0},
  };
  for (size_t i = 0; i < sizeof noises / sizeof noises[0]; ++i) {
    const Noise& noise = noises[i];
    FrameParser parser;
    Fed fed;
    feed_frame(parser, command_bytes(1, false, 10, 0), fed);
    feed_all(parser, noise.bytes, noise.length, fed);
    feed_frame(parser, command_bytes(2, false, 20, 0), fed);
    feed_all(parser, noise.bytes, noise.length, fed);
    feed_frame(parser, command_bytes(3, false, 30, 0), fed);
    FW_CHECK(fed.accepted == 3, i);
    FW_CHECK(fed.last.seq == 3 && fed.last.servo == 30, i);
    // The noise is fed twice, once in each gap between the three frames, hence the factor of two.
    FW_CHECK(parser.rejected(RejectReason::CrcMismatch) == 2 * noise.crc_rejects, i);
  }
}

// Frames whose own bytes hold 0xA5 0x01 (seq 0x01A5, motor 0x01A5), after a
// false start of every length: the parser resyncs onto the real frame, not
// onto the 0xA5 inside it.
void check_false_magic_inside_frames(CheckLog& log) {
  // The servo value adds a third trap: -91 is 0xFFA5, stored as 0xA5 0xFF, a magic byte without
  // the version after it.
  const Bytes16 inner = command_bytes(0x01A5, false, -91, 0x01A5);
  const Bytes16 before = command_bytes(0x4242, false, 0, 0);
  for (size_t cut = 1; cut < 16; ++cut) {
    FrameParser parser;
    Fed fed;
    feed_all(parser, before.b, cut, fed);  // a frame cut short
    feed_frame(parser, inner, fed);
    // The first whole frame may have been partly taken into the false candidate. The second shows
    // that the parser is back in step and has not skipped ahead.
    feed_frame(parser, inner, fed);
    FW_CHECK(fed.accepted == 2, cut);
    FW_CHECK(fed.last.seq == 0x01A5 && fed.last.motor == 0x01A5 && fed.last.servo == -91, cut);
    FW_CHECK(parser.held() == 0, cut);
  }
  // Starting in the middle of such a frame finds the next whole one.
  for (size_t start = 1; start < 16; ++start) {
    FrameParser parser;
    Fed fed;
    // From start 4, for example, the tail opens with 0xA5 0x01 from the seq field. Its 12 bytes
    // and the first four of the next frame form a candidate that has to fail before the real frame
    // is found.
    feed_all(parser, inner.b + start, 16 - start, fed);
    feed_frame(parser, inner, fed);
    FW_CHECK(fed.accepted == 1 && fed.last.seq == 0x01A5, start);
  }
}

void check_truncated_frames(CheckLog& log) {
  const Bytes16 cut_frame = command_bytes(0x1111, true, 0, 0);
  const Bytes16 next = command_bytes(0x2222, false, 5, 0);
  for (size_t kept = 1; kept < 16; ++kept) {
    FrameParser parser;
    Fed fed;
    feed_all(parser, cut_frame.b, kept, fed);
    // A correct beginning of a frame must be held whole, neither dropped nor acted on, until its
    // remaining bytes arrive.
    FW_CHECK(fed.accepted == 0 && parser.held() == kept, kept);
    feed_frame(parser, next, fed);
    // The cut frame is armed and the next one is not, so this also shows that no flag of the
    // unfinished frame leaks into the accepted command.
    FW_CHECK(fed.accepted == 1 && fed.last.seq == 0x2222 && !fed.last.armed, kept);
    // The cut frame with the next one's start fails its CRC once; a lone 0xA5
    // is given up at the next frame's magic without a candidate.
    FW_CHECK(parser.rejected(RejectReason::CrcMismatch) == (kept >= 2 ? 1u : 0u), kept);
  }
}

// Every single-bit flip of a valid frame is refused, and the valid frame
// after it still comes through.
void check_every_single_bit_flip(CheckLog& log) {
  const Bytes16 good = command_bytes(0x3C5A, true, 321, -45, true, false);
  const Bytes16 after = command_bytes(0x3C5B, false, 0, 0);
  // Covers all 16 bytes, the CRC's own included. The index splits into byte and bit: 17 is bit 1
  // of byte 2.
  for (int bit = 0; bit < 128; ++bit) {
    Bytes16 flipped = good;
    flipped.b[bit / 8] = static_cast<uint8_t>(flipped.b[bit / 8] ^ (1u << (bit % 8)));
    FrameParser parser;
    Fed fed;
    feed_frame(parser, flipped, fed);
    FW_CHECK(fed.accepted == 0, bit);
    feed_frame(parser, after, fed);
    FW_CHECK(fed.accepted == 1 && fed.last.seq == 0x3C5B, bit);
    // Flips in magic or version never make a candidate; all others fail the CRC.
    const uint32_t crc_rejects = parser.rejected(RejectReason::CrcMismatch);
    // Bits 0 to 15 are the magic and version bytes. For the rest the bound is "at least one", so a
    // second candidate found while searching the held bytes would not fail the check.
    FW_CHECK(bit < 16 ? crc_rejects == 0 : crc_rejects >= 1, bit);
    // Every rejection has to be a CRC mismatch, which fixes the order of tests in the parser: the
    // CRC comes before the fields. Bit 19 sets the unknown flag 0x08, yet it must not be counted
    // as UnknownFlags, because a damaged frame's fields mean nothing.
    FW_CHECK(parser.rejected_total() == crc_rejects, bit);
  }
}

void check_out_of_format_by_reason(CheckLog& log) {
  struct Case {
    size_t offset;
    uint8_t low, high;  // high is written at offset + 1 when offset is 6 or 8
    RejectReason reason;
  };
  // Values sit just past the limits and at the ends of int16_t. 1001 is 0x03E9, written as 0xE9,
  // 0x03. Flags 0x81 pair the valid armed bit with an unknown one, and the last row puts the magic
  // value in a reserved byte.
  const Case cases[] = {
      {6, 0xE9, 0x03, RejectReason::ServoOutOfRange},  // 1001
      {6, 0x17, 0xFC, RejectReason::ServoOutOfRange},  // -1001
      {6, 0x00, 0x80, RejectReason::ServoOutOfRange},  // -32768
      {8, 0xE9, 0x03, RejectReason::MotorOutOfRange},  // 1001
      {8, 0xFF, 0x7F, RejectReason::MotorOutOfRange},  // 32767
      {2, 0x08, 0, RejectReason::UnknownFlags},       {2, 0x81, 0, RejectReason::UnknownFlags},
      {3, 0x01, 0, RejectReason::ReservedNotZero},    {10, 0x80, 0, RejectReason::ReservedNotZero},
      {13, 0xA5, 0, RejectReason::ReservedNotZero},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    Bytes16 frame = command_bytes(77, true, 0, 0);
    frame.b[c.offset] = c.low;
    if (c.offset == 6 || c.offset == 8) frame.b[c.offset + 1] = c.high;
    // Without a new CRC each of these frames would be refused as a CRC mismatch and the field
    // rules would never be reached.
    frame = seal(frame);
    FrameParser parser;
    Fed fed;
    feed_frame(parser, frame, fed);
    FW_CHECK(fed.accepted == 0, i);
    // The expected reason and the total are both 1, so a bad frame is counted once and under a
    // single reason.
    FW_CHECK(parser.rejected(c.reason) == 1 && parser.rejected_total() == 1, i);
    FW_CHECK(parser.held() == 0, i);
    // Servo 1000 and motor -1000 are the limits themselves and must still pass.
    feed_frame(parser, command_bytes(78, false, 1000, -1000), fed);
    FW_CHECK(fed.accepted == 1 && fed.last.seq == 78, i);
  }
  FW_CHECK(strcmp(reject_reason_text(RejectReason::UnknownFlags), "unknown flag bits") == 0, 0);
}

// --- failsafe and arming on a simulated clock ------------------------------

struct Rig {
  explicit Rig(const MachineSettings& settings = MachineSettings{}) : machine(settings) {}
  // The armed argument also switches bucket power, so armed frames from here always ask for both;
  // the actuator is never extended. Checks that need other combinations build the frame
  // themselves.
  void send(uint32_t at, uint16_t frame_seq, bool armed, int16_t motor = 0, int16_t servo = 0) {
    const Bytes16 frame = command_bytes(frame_seq, armed, servo, motor, armed, false);
    machine.receive(frame.b, 16, at);
  }
  // Disarmed then armed frames from `from`, every `step` ms up to `to`.
  uint32_t stream(uint32_t from, uint32_t to, uint32_t step, bool armed, int16_t motor = 0) {
    // Returns the time of the last frame sent, not the loop's end value: from 1020 to 1200 in
    // steps of 20 it stops at t = 1220 and returns 1200. The comparison is a plain one, so the
    // range itself must not cross the wrap of the clock.
    uint32_t t = from;
    for (; t <= to; t += step) send(t, seq++, armed, motor);
    return t - step;
  }
  bool live() const { return machine.outputs().armed; }
  Machine machine;
  // Advanced by stream() and by callers that pass rig.seq++, but not by send() with a fixed
  // number. Numbers can therefore repeat or go back within one check, and the machine is expected
  // to accept that.
  uint16_t seq = 1;
};

// The actuator and motor settings differ from the defaults, so the safe outputs must come from the
// settings and not from constants. Even after 100 seconds there is no trip: the failsafe starts
// timing only with the first valid frame.
void check_power_on_outputs_safe(CheckLog& log) {
  MachineSettings settings;
  settings.actuator_safe_extended = true;
  settings.motor = PulseRange{1100, 1400, 1900, false};
  Rig rig(settings);
  const uint32_t times[] = {0u, 1u, 250u, 100000u};
  for (uint32_t t : times) {
    rig.machine.update(t);
    const MachineOutputs& out = rig.machine.outputs();
    FW_CHECK(!out.armed && !out.bucket_power && out.actuator_extend, t);
    FW_CHECK(out.motor_us == 1400 && out.servo_us == 1500, t);
    FW_CHECK((rig.machine.state() & kStateNoFrameYet) != 0, t);
    FW_CHECK((rig.machine.state() & kStateFailsafe) == 0, t);
    FW_CHECK(rig.machine.failsafe().trips() == 0, t);
  }
  // Noise and a bad frame do not count as the first valid frame.
  Bytes16 bad = command_bytes(5, true, 0, 0);
  // The frame is not sealed again, so this flipped bit breaks its CRC.
  bad.b[9] ^= 0x10;
  rig.machine.receive(bad.b, 16, 100001);
  FW_CHECK((rig.machine.state() & kStateNoFrameYet) != 0, 0);
  // The latch holds from power-on too: an armed first frame does not arm.
  rig.send(100002, 6, true);
  FW_CHECK(!rig.live() && (rig.machine.state() & kStateLatched) != 0, 0);
  FW_CHECK((rig.machine.state() & kStateNoFrameYet) == 0, 0);
  rig.send(100003, 7, false);
  rig.send(100004, 8, true);
  FW_CHECK(rig.live(), 0);
}

// The last valid frame at T: live at T+249, tripped at T+250, still one trip
// at T+251; also across the 32-bit wrap of the millisecond clock.
void check_trip_at_250_ms(CheckLog& log) {
  // The second start lies 256 ms before the wrap. Its last frame is at 0xFFFFFFC8 and the trip is
  // due at 0x000000C2, which works only if elapsed time is found by unsigned subtraction rather
  // than by comparing times.
  const uint32_t starts[] = {1000u, 0xFFFFFF00u};
  for (uint32_t start : starts) {
    Rig rig;
    rig.send(start, 1, false);
    rig.send(start + 10, 2, true);  // armed at zero motor, then the motor runs
    const uint32_t last = rig.stream(start + 20, start + 200, 20, true, 300);
    FW_CHECK(rig.live(), start);
    // A caller that sleeps for ms_until_due() must not sleep past the trip.
    FW_CHECK(rig.machine.ms_until_due(last) <= 250, start);
    struct Step {
      uint32_t after;
      bool live;
      uint32_t trips;
    };
    const Step steps[] = {{249, true, 0}, {250, false, 1}, {251, false, 1}, {5000, false, 1}};
    for (const Step& step : steps) {
      rig.machine.update(last + step.after);
      FW_CHECK(rig.live() == step.live, step.after);
      FW_CHECK(rig.machine.failsafe().trips() == step.trips, step.after);
      FW_CHECK(((rig.machine.state() & kStateFailsafe) != 0) == !step.live, step.after);
    }
    const MachineOutputs& out = rig.machine.outputs();
    FW_CHECK(out.motor_us == 1500 && !out.bucket_power && !out.actuator_extend, start);
  }
}

// A frame that arrives after the gap trips first: the trip is counted even
// when nobody called update() in between.
void check_trip_seen_by_late_frame(CheckLog& log) {
  Rig rig;
  rig.send(0, 1, false);
  rig.send(10, 2, true);
  // Exactly 250 ms after the frame at 10. If receive() restarted the timer before testing the gap,
  // the trip would go unnoticed and the outputs would stay live.
  rig.send(260, 3, true);
  FW_CHECK(rig.machine.failsafe().trips() == 1 && !rig.live(), 0);
  FW_CHECK((rig.machine.state() & kStateFailsafe) != 0, 0);
}

// A repeated frame with an unchanged seq must still restart the failsafe timer, since a sender
// with nothing new repeats its last frame. The last one arrives at 2000, so 2249 is the final
// millisecond before the trip.
void check_keepalive_same_seq(CheckLog& log) {
  Rig rig;
  rig.send(0, 9, false);
  for (uint32_t t = 50; t <= 2000; t += 50) {
    rig.send(t, 10, true);  // the same frame again and again
    FW_CHECK(rig.live(), t);
  }
  rig.machine.update(2249);
  FW_CHECK(rig.live() && rig.machine.failsafe().trips() == 0, 0);
}

void check_recovery_and_latch(CheckLog& log) {
  struct Case {
    uint16_t recovery_ms;
    bool latch;
    bool disarm_sent;
    uint32_t live_after;  // ms of armed frames after the trip until live; 0: never
  };
  // Recovery and latch are separate conditions, and both must be met before the outputs go live:
  // valid frames have to flow for recovery_ms, and with the latch on a disarmed frame must also
  // have been seen since the trip.
  const Case cases[] = {
      {100, true, false, 0},   // armed frames only: the latch holds
      {100, true, true, 100},  // disarmed frame first: live once 100 ms flowed
      {100, false, false, 100}, {0, false, false, 0 + 1},  // live at the first frame
      {300, false, false, 300}, {300, true, true, 300},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    MachineSettings settings;
    settings.recovery_ms = c.recovery_ms;
    settings.rearm_latch = c.latch;
    Rig rig(settings);
    rig.send(0, 1, false);
    rig.stream(10, 100, 10, true);
    rig.machine.update(500);  // tripped at 350
    FW_CHECK(rig.machine.failsafe().trips() == 1 && !rig.live(), i);
    FW_CHECK(((rig.machine.state() & kStateLatched) != 0) == c.latch, i);
    const uint32_t back = 1000;
    if (c.disarm_sent) rig.send(back, rig.seq++, false);
    // Zero can stand for "not live yet" because the loop's times start at 1010.
    uint32_t went_live = 0;
    for (uint32_t t = back + 10; t <= back + 600; t += 10) {
      rig.send(t, rig.seq++, true);
      if (rig.live() && went_live == 0) went_live = t;
      // Measured from back even when the first frame comes 10 ms later, so this part of the test
      // holds for both kinds of case.
      if (t - back < c.recovery_ms) {
        FW_CHECK(!rig.live(), t);
        FW_CHECK((rig.machine.state() & kStateFailsafe) != 0, t);
      }
    }
    if (c.live_after == 0) {
      FW_CHECK(went_live == 0, i);
      FW_CHECK((rig.machine.state() & kStateLatched) != 0, i);
      // The frames have flowed long enough to end the failsafe state, so only the latch still
      // blocks arming here.
      FW_CHECK((rig.machine.state() & kStateFailsafe) == 0, i);
      // Releasing the arm switch once clears the latch.
      rig.send(back + 610, rig.seq++, false);
      // Arms at once: a released latch does not start a second recovery period.
      rig.send(back + 620, rig.seq++, true);
      FW_CHECK(rig.live(), i);
    } else {
      // Frames come every 10 ms from back + (disarm ? 0 : 10).
      const uint32_t first = back + (c.disarm_sent ? 0 : 10);
      // With 100 ms of recovery, a disarmed frame at 1000 starts the period and the outputs go
      // live at 1100. Without it the first frame is at 1010 and they go live at 1110.
      uint32_t expected = first + c.recovery_ms;
      // Only an armed frame can go live, and the first of those is at back + 10.
      if (expected < back + 10) expected = back + 10;
      FW_CHECK(went_live == expected, went_live);
    }
    FW_CHECK(rig.machine.failsafe().trips() == 1, i);
  }
}

// A gap during recovery trips again and starts the recovery over.
void check_trip_during_recovery(CheckLog& log) {
  MachineSettings settings;
  settings.recovery_ms = 200;
  settings.rearm_latch = false;
  Rig rig(settings);
  rig.send(0, 1, false);
  rig.machine.update(400);
  rig.send(500, 2, true);
  rig.send(600, 3, true);
  // 250 ms after the frame at 600, so this is the second trip. The first came from the silence
  // after time 0.
  rig.machine.update(850);
  FW_CHECK(rig.machine.failsafe().trips() == 2, 0);
  rig.send(900, 4, true);
  rig.send(1000, 5, true);
  // The new period began at 900, so only 100 of its 200 ms have passed. Counted from the frame at
  // 500, the recovery would already be over.
  FW_CHECK(!rig.live(), 0);
  rig.send(1100, 6, true);
  FW_CHECK(rig.live(), 0);
}

// The band limits the motor command only at the moment of arming. It is symmetric and includes its
// ends: with a band of 50, commands 50 and -50 arm and 51 does not, while a band of 0 demands
// exactly zero.
void check_arming_rule(CheckLog& log) {
  struct Case {
    uint16_t band;
    int16_t motor;
    bool arms;
  };
  const Case cases[] = {{50, 0, true},   {50, 50, true},   {50, -50, true},
                        {50, 51, false}, {50, -51, false}, {50, 1000, false},
                        {0, 0, true},    {0, 1, false},    {200, -200, true}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    MachineSettings settings;
    settings.arming_band = c.band;
    Rig rig(settings);
    rig.send(0, 1, false, c.motor);
    rig.send(20, 2, true, c.motor);
    FW_CHECK(rig.live() == c.arms, i);
    FW_CHECK(((rig.machine.state() & kStateArmingRefused) != 0) == !c.arms, i);
    if (!c.arms) {
      FW_CHECK(rig.machine.outputs().motor_us == 1500, i);
      // No disarmed frame comes in between, so a refusal, unlike the latch, clears by itself once
      // the command is inside the band.
      rig.send(40, 3, true, 0);  // the stick back near zero arms
      FW_CHECK(rig.live() && (rig.machine.state() & kStateArmingRefused) == 0, i);
    }
    // Armed, the motor follows freely.
    rig.send(60, 4, true, 1000);
    // Full motor is far outside the band and must not disarm a machine that is already live.
    FW_CHECK(rig.live() && rig.machine.outputs().motor_us == 2000, i);
    // Disarming clears a refusal too.
    rig.send(80, 5, false, 1000);
    FW_CHECK(!rig.live() && rig.machine.state() == 0, i);
  }
}

void check_pulses(CheckLog& log) {
  struct Case {
    PulseRange range;
    int16_t command;
    uint16_t pulse;
  };
  const PulseRange standard{};
  const PulseRange reversed{1000, 1500, 2000, true};
  const PulseRange skewed{900, 1200, 2100, false};
  // Each side of the centre is scaled on its own: in the skewed range 500 gives 1200 + 900 / 2 =
  // 1650 and -500 gives 1200 - 300 / 2 = 1050. Halves round away from the centre, so 3 gives 1502
  // and -1 gives 1499. Reversal flips the sign first, so -250 gives 1625. Commands beyond 1000
  // either way stop at the end of the range.
  const Case cases[] = {
      {standard, 0, 1500},    {standard, 1000, 2000},  {standard, -1000, 1000},
      {standard, 500, 1750},  {standard, -1, 1499},    {standard, 3, 1502},
      {reversed, 1000, 1000}, {reversed, -250, 1625},  {skewed, 0, 1200},
      {skewed, 1000, 2100},   {skewed, -1000, 900},    {skewed, 500, 1650},
      {skewed, -500, 1050},   {standard, 30000, 2000}, {standard, -32768, 1000},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    FW_CHECK(command_to_pulse(cases[i].command, cases[i].range) == cases[i].pulse, i);
  }
  // Live outputs carry the frame's switches; safe ones hold or centre the servo.
  const ServoSafe modes[] = {ServoSafe::Centre, ServoSafe::Hold};
  for (ServoSafe mode : modes) {
    MachineSettings settings;
    settings.servo_safe = mode;
    Rig rig(settings);
    rig.send(0, 1, false);
    // Servo 800 is 1500 + 400 = 1900 us, clearly off centre, so Hold and Centre give different
    // results after the trip.
    const Bytes16 frame = command_bytes(2, true, 800, 0, true, true);
    rig.machine.receive(frame.b, 16, 10);
    const MachineOutputs live = rig.machine.outputs();
    FW_CHECK(live.armed && live.servo_us == 1900 && live.bucket_power && live.actuator_extend,
             static_cast<int>(mode));
    // 290 ms after the last frame, so the failsafe has tripped. Hold keeps the last live servo
    // pulse, while the motor, bucket and actuator do not depend on this mode.
    rig.machine.update(300);
    const MachineOutputs safe = rig.machine.outputs();
    FW_CHECK(!safe.armed && !safe.bucket_power && !safe.actuator_extend, static_cast<int>(mode));
    FW_CHECK(safe.servo_us == (mode == ServoSafe::Hold ? 1900 : 1500), static_cast<int>(mode));
  }
}

// Each faulty variant breaks one rule, so the expected error is clear-cut. The edges variant sits
// on the limits and must pass: pulses from 500 to 2500 us with the centre 1 us above the minimum,
// 10000 ms of recovery and a band of 500.
void check_settings(CheckLog& log) {
  struct Case {
    MachineSettings settings;
    SettingsError error;
  };
  MachineSettings defaults;
  MachineSettings servo_flat = defaults;
  servo_flat.servo.centre_us = 1000;
  MachineSettings servo_long = defaults;
  servo_long.servo.max_us = 2600;
  MachineSettings motor_short = defaults;
  motor_short.motor.min_us = 400;
  MachineSettings motor_upside = defaults;
  motor_upside.motor = PulseRange{2000, 1500, 1000, false};
  MachineSettings bad_mode = defaults;
  bad_mode.servo_safe = static_cast<ServoSafe>(7);
  MachineSettings slow = defaults;
  slow.recovery_ms = 10001;
  MachineSettings wide = defaults;
  wide.arming_band = 501;
  MachineSettings edges = defaults;
  edges.servo = PulseRange{500, 501, 2500, true};
  edges.recovery_ms = 10000;
  edges.arming_band = 500;
  const Case cases[] = {
      {defaults, SettingsError::None},          {edges, SettingsError::None},
      {servo_flat, SettingsError::ServoRange},  {servo_long, SettingsError::ServoRange},
      {motor_short, SettingsError::MotorRange}, {motor_upside, SettingsError::MotorRange},
      {bad_mode, SettingsError::ServoSafeMode}, {slow, SettingsError::RecoveryTime},
      {wide, SettingsError::ArmingBand},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    FW_CHECK(validate_machine_settings(cases[i].settings) == cases[i].error, i);
    // Works both ways: None has an empty text, and every real error has a text to show.
    FW_CHECK(
        (settings_error_text(cases[i].error)[0] == '\0') == (cases[i].error == SettingsError::None),
        i);
  }
  // A machine with invalid settings never goes live, whatever it receives.
  Machine machine{motor_upside};
  FW_CHECK(machine.settings_error() == SettingsError::MotorRange, 0);
  // Disarmed, then armed at zero motor: the sequence that arms a machine with valid settings, so
  // only the bad range can be what stops it.
  const Bytes16 off = command_bytes(1, false, 0, 0);
  const Bytes16 on = command_bytes(2, true, 0, 0);
  machine.receive(off.b, 16, 0);
  machine.receive(on.b, 16, 10);
  FW_CHECK(!machine.outputs().armed && machine.outputs().motor_us == 1500, 0);
}

// --- telemetry -------------------------------------------------------------

void check_telemetry_bytes(CheckLog& log) {
  TelemetryReport report;
  report.state = kStateArmed | kStateBucketPower;
  report.trips = 3;
  report.seq = 0x1234;
  report.supply_mv = 7400;
  report.rejected = 0xABCD;
  report.ms_since_frame = 20;
  report.uptime_s = 65535;
  uint8_t out[kTelemetrySize];
  encode_telemetry_report(report, out);
  // Written out by hand so that field order and byte order are checked without the encoder. 7400
  // mV is 0x1CE8, stored as 0xE8, 0x1C, and 20 ms is stored as 0x14, 0x00.
  const uint8_t expected[14] = {0x5A, 0x01, 0x05, 0x03, 0x34, 0x12, 0xE8,
                                0x1C, 0xCD, 0xAB, 0x14, 0x00, 0xFF, 0xFF};
  FW_CHECK(memcmp(out, expected, 14) == 0, 0);
  const uint16_t crc = crc16(out, 14);
  FW_CHECK(out[14] == (crc & 0xFF) && out[15] == (crc >> 8), crc);
}

void check_telemetry_schedule(CheckLog& log) {
  Rig rig;
  uint8_t out[kTelemetrySize];
  // At power-on at once, then every 100 ms.
  FW_CHECK(rig.machine.take_telemetry(0, kSupplyNotMeasured, out), 0);
  FW_CHECK(out[2] == (kStateNoFrameYet | kStateLatched), out[2]);
  FW_CHECK(out[10] == 0xFF && out[11] == 0xFF, 0);  // no frame yet: saturated
  FW_CHECK(out[6] == 0xFF && out[7] == 0xFF, 0);
  FW_CHECK(!rig.machine.take_telemetry(99, kSupplyNotMeasured, out), 0);
  // The time until due covers the next report as well as the failsafe, so a caller that sleeps
  // this long does not send late.
  FW_CHECK(rig.machine.ms_until_due(99) == 1, rig.machine.ms_until_due(99));
  FW_CHECK(rig.machine.take_telemetry(100, kSupplyNotMeasured, out), 0);
  // A change of state goes out at once.
  rig.send(120, 1, false);
  rig.send(130, 2, true);
  // Only 30 ms after the previous report, so the change of state is what makes it due. Two frames
  // arrived in between, but one report goes out, with the latest state and seq 2.
  FW_CHECK(rig.machine.take_telemetry(130, 6100, out), 0);
  FW_CHECK(out[2] == (kStateArmed | kStateBucketPower), out[2]);
  // 6100 mV is 0x17D4, low byte first.
  FW_CHECK(out[4] == 2 && out[5] == 0 && out[6] == 0xD4 && out[7] == 0x17, 0);
  FW_CHECK(!rig.machine.take_telemetry(131, 6100, out), 0);
  // The trip goes out the moment update() sees it, with its count.
  rig.machine.update(380);
  FW_CHECK(rig.machine.take_telemetry(380, 6100, out), 0);
  FW_CHECK((out[2] & kStateFailsafe) != 0 && out[3] == 1, out[2]);
  // The last valid frame came at 130, so the age at 380 is 250 ms.
  FW_CHECK(out[10] == 250 && out[11] == 0, out[10]);
  // One rejected frame is counted in the report.
  Bytes16 bad = command_bytes(3, true, 0, 0);
  // Byte 12 is reserved. With the frame sealed again, it is refused for its content and not for
  // its CRC.
  bad.b[12] = 1;
  bad = seal(bad);
  rig.machine.receive(bad.b, 16, 400);
  FW_CHECK(rig.machine.report(400, 0).rejected == 1, 0);
  // The two counters treat overflow differently. The age of the last frame stops at 0xFFFF, so a
  // long silence never looks recent, while the uptime wraps: 70000 s is reported as 70000 - 65536
  // = 4464.
  FW_CHECK(rig.machine.report(70000000, 0).ms_since_frame == 0xFFFF, 0);
  FW_CHECK(rig.machine.report(70000000, 0).uptime_s == (70000u & 0xFFFF), 0);
}

#undef FW_CHECK

}  // namespace

// The check functions are local to this file, so a runner can reach them only through this table.
// A new check does not run until it has a row here.
const CoreCheck kCoreChecks[] = {
    {"CrcReference", check_crc_reference},
    {"ParserFields", check_parser_fields},
    {"SplitAtEveryByte", check_split_at_every_byte},
    {"NoiseBetweenFrames", check_noise_between_frames},
    {"FalseMagicInsideFrames", check_false_magic_inside_frames},
    {"TruncatedFrames", check_truncated_frames},
    {"EverySingleBitFlip", check_every_single_bit_flip},
    {"OutOfFormatByReason", check_out_of_format_by_reason},
    {"PowerOnOutputsSafe", check_power_on_outputs_safe},
    {"TripAt250Ms", check_trip_at_250_ms},
    {"TripSeenByLateFrame", check_trip_seen_by_late_frame},
    {"KeepaliveSameSeq", check_keepalive_same_seq},
    {"RecoveryAndLatch", check_recovery_and_latch},
    {"TripDuringRecovery", check_trip_during_recovery},
    {"ArmingRule", check_arming_rule},
    {"Pulses", check_pulses},
    {"Settings", check_settings},
    {"TelemetryBytes", check_telemetry_bytes},
    {"TelemetrySchedule", check_telemetry_schedule},
};
// Taken from the table's own size, so it stays right when rows are added or removed.
const size_t kCoreCheckCount = sizeof kCoreChecks / sizeof kCoreChecks[0];

}  // namespace vqfw
