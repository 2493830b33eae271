// Value types shared by the control, its platform and its host.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "wctp/Export.h"

namespace wctp {

/// Text holding bytes: one character is one byte (the single-byte code page is the identity).
using Text = std::string;

/// A 16-bit boolean: true is -1, false is 0. Only -1 counts as true where the control tests it.
using WctpBool = std::int16_t;
inline constexpr WctpBool WctpTrue = -1;
inline constexpr WctpBool WctpFalse = 0;

/// Bytes handed to or from the host, indexed from 0.
using ByteArray = std::vector<std::uint8_t>;

/// A text array with its own lower bound. An array without elements counts as absent.
class WCTP_API TextArray {
 public:
  TextArray() = default;
  TextArray(std::int32_t lowerBound, std::vector<Text> items)
      : lower_(lowerBound), items_(std::move(items)) {}

  /// True when the array was never dimensioned (holds no element).
  bool absent() const { return items_.empty(); }
  std::int32_t lowerBound() const { return lower_; }
  std::int32_t upperBound() const { return lower_ + static_cast<std::int32_t>(items_.size()) - 1; }
  /// True when index lies within the bounds.
  bool has(std::int32_t index) const {
    return !absent() && index >= lower_ && index <= upperBound();
  }
  /// The element at index; fails with error 9 outside the bounds.
  const Text& at(std::int32_t index) const;

 private:
  std::int32_t lower_ = 0;
  std::vector<Text> items_;
};

/// Days since 30 December 1899 00:00; the fraction is the time of day.
struct DateTime {
  double days = 0;

  friend bool operator==(DateTime, DateTime) = default;
  friend auto operator<=>(DateTime, DateTime) = default;
  DateTime plusSeconds(double seconds) const { return {days + seconds / 86400.0}; }
  DateTime plusMinutes(double minutes) const { return {days + minutes / 1440.0}; }
};

/// Calendar fields of a DateTime (Gregorian). dayOfWeek counts Sunday as 1.
struct CivilTime {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, dayOfWeek = 7;
};

/// DateTime of a calendar date and time of day.
WCTP_API DateTime makeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                               double second = 0);
/// The calendar fields of a DateTime, to the nearest whole second.
WCTP_API CivilTime toCivil(DateTime value);

/// Delivery status carried by SubmitResponse, TransientSubmitResponse and MsgStatusChange.
enum WCTPSendStatus : std::int32_t {
  WCTPSubmitFailed = 0,
  WCTPAccepted = 1,
  WCTPQueued = 2,
  WCTPDelivered = 3,
  WCTPRead = 4,
};

/// How a message to many recipients went for one of them.
struct RecipientResult {
  Text RecipientID;
  WCTPSendStatus Status = WCTPSubmitFailed;  ///< WCTPAccepted or WCTPSubmitFailed
  std::int32_t Code = 0;  ///< the recipient's errorCode, or else the message's code
  Text Msg;               ///< the gateway's text for the recipient, or else for the message
  bool operator==(const RecipientResult&) const = default;
};

/// The results of a message to many recipients: one per recipient, in the order they were
/// sent in; recipients the gateway named without having been sent follow.
using RecipientResults = std::vector<RecipientResult>;

/// Argument of WctpControl::WCTPServer.
enum WCTPServerOperation : std::int32_t {
  WCTPServerStart = 1,
  WCTPServerStop = 2,
};

/// Argument of WctpControl::WCTPPolling.
enum WCTPPollingOperation : std::int32_t {
  WCTPPollingStart = 1,
  WCTPPollingStop = 2,
};

/// Option bits of the submission methods.
enum WCTPSubmitFlags : std::int32_t {
  WCTPDefaultSubmitFlags = 0,
  WCTPNoResponse = 1,
  WCTPNotifyWhenQueued = 2,
  WCTPNotifyWhenDelivered = 4,
  WCTPNotifyWhenRead = 8,
  WCTPPreformated = 16,
  WCTPNoTruncation = 32,
  WCTPPriorityNormal = 0,
  WCTPPriorityLow = 64,
  WCTPPriorityHigh = 128,
};

/// Run-time error numbers the control raises itself.
namespace errc {
inline constexpr std::int32_t InvalidCall = 5;
inline constexpr std::int32_t Overflow = 6;
inline constexpr std::int32_t OutOfMemory = 7;
inline constexpr std::int32_t SubscriptOutOfRange = 9;
inline constexpr std::int32_t TypeMismatch = 13;
inline constexpr std::int32_t NotSupportedAtRunTime = 382;
}  // namespace errc

/// A failure: a 32-bit number and its description.
class WCTP_API Error : public std::runtime_error {
 public:
  Error(std::int32_t number, const std::string& description)
      : std::runtime_error(description), number_(number) {}
  std::int32_t number() const { return number_; }
  std::string description() const { return what(); }

 private:
  std::int32_t number_;
};

}  // namespace wctp
