// Every event of the control, written once: its name and its parameters in their order, each as
// (type, name). WctpEvents (wctp/WctpControl.h), the event values and EventAdapter
// (wctp/Events.h) and the control's own dispatch are made from this list, so an event added here
// is in all of them.
#pragma once

// WCTP_EVENTS(EVENT) calls EVENT(Event, (Type, Parameter)...) for each event, in the order of
// WctpEvents, where a host overrides it as
//   void Event(Type Parameter, ...) override;
// The types are those of namespace wctp (wctp/Types.h), where the list is used.
// clang-format off
#define WCTP_EVENTS(EVENT)                                                                        \
  /* A status query was answered with binary data. */                                             \
  EVENT(TransientQueryResponseBinary, (const Text&, Msg), (const ByteArray&, bData))              \
  /* A device sent binary data. */                                                                \
  EVENT(NewMsgBinary, (const Text&, DeviceID), (const Text&, Addressee),                         \
        (const ByteArray&, bData))                                                                \
  /* A device replied to an earlier message with binary data. */                                  \
  EVENT(ReplyMsgBinary, (const Text&, OriginalMsgId), (const Text&, DeviceID),                    \
        (const Text&, Addressee), (const ByteArray&, bData))                                      \
  /* Traffic of a channel, only while DebugFlag is -1. */                                         \
  EVENT(DebugData, (const Text&, Task), (const Text&, DebugText))                                 \
  /* The gateway's answer to a submission. */                                                     \
  EVENT(SubmitResponse, (const Text&, Msg), (WCTPSendStatus, Status))                             \
  /* A status query was answered with text. */                                                    \
  EVENT(TransientQueryResponse, (const Text&, Msg))                                               \
  /* The gateway's answer to a transient submission. */                                           \
  EVENT(TransientSubmitResponse, (const Text&, Msg), (const Text&, TrackingNumber),               \
        (WCTPSendStatus, Status))                                                                 \
  /* A device sent a text message. */                                                             \
  EVENT(NewMsg, (const Text&, DeviceID), (const Text&, Addressee), (const Text&, Msg))            \
  /* A delivery notification for an earlier message. */                                           \
  EVENT(MsgStatusChange, (const Text&, OriginalMsgId), (const Text&, DeviceID),                   \
        (const Text&, Addressee), (WCTPSendStatus, Status))                                       \
  /* A device replied to an earlier message with text. */                                         \
  EVENT(ReplyMsg, (const Text&, OriginalMsgId), (const Text&, DeviceID),                          \
        (const Text&, Addressee), (const Text&, Msg))                                             \
  /* A failure; internal ones carry a task starting with "Internal ". */                          \
  EVENT(Error, (const Text&, Task), (std::int32_t, ErrNum), (const Text&, ErrDesc))               \
  /* The gateway's answer to LookupSubscriber: with WCTPAccepted what the device accepts (the */  \
  /* length 0 and the switches false where the gateway leaves them out; a plain confirmation's */ \
  /* text in Msg), with WCTPSubmitFailed the failure's text in Msg. */                            \
  EVENT(LookupResponse, (const Text&, OriginalMsgId), (const Text&, DeviceID),                    \
        (WCTPSendStatus, Status), (std::int32_t, MaxMessageLength), (WctpBool, MCRSupported),     \
        (WctpBool, CanRespond), (const Text&, Msg))                                             \
  /* The gateway's answer to VersionQuery: who answered, the versions it speaks of those the */    \
  /* control knows (as WctpVersion names them, lowest first) and how to reach the responder; */    \
  /* with WCTPSubmitFailed, when no version query was answered, the last refusal in Msg. */        \
  EVENT(VersionResponse, (const Text&, Responder), (const TextArray&, Versions),                  \
        (const Text&, Email), (const Text&, Phone), (const Text&, Www), (const Text&, Info),      \
        (WCTPSendStatus, Status), (const Text&, Msg))                                             \
  /* The gateway's answer to SendMsgMulti: the message's outcome and every recipient's. */        \
  EVENT(SendMsgMultiResponse, (const Text&, Msg), (WCTPSendStatus, Status),                       \
        (const RecipientResults&, Recipients))                                                    \
  /* The gateway's answer to DeviceLocation: with WCTPAccepted where the device is (the fix's */   \
  /* status ok, invalid, noalt, nolonglat or stale, its type, time and position, each as the */    \
  /* gateway wrote it), with WCTPSubmitFailed the failure's text in Msg. */                        \
  EVENT(DeviceLocationResponse, (const Text&, OriginalMsgId), (const Text&, DeviceID),            \
        (WCTPSendStatus, Status), (const Text&, LocationStatus), (const Text&, FixType),          \
        (const Text&, FixTimeStamp), (const Text&, Latitude), (const Text&, Longitude),           \
        (const Text&, Altitude), (const Text&, Msg))
// clang-format on

// What the users of the list make of an event's parameters.
// clang-format off

/// The parameters' types: Type, ...
#define WCTP_EVENT_TYPES(...) WCTP_EVENT_EACH(WCTP_EVENT_TYPE, WCTP_EVENT_COMMA, __VA_ARGS__)
/// The parameters as declared: Type Parameter, ...
#define WCTP_EVENT_PARAMETERS(...) \
  WCTP_EVENT_EACH(WCTP_EVENT_PARAMETER, WCTP_EVENT_COMMA, __VA_ARGS__)
/// The parameters passed on: Parameter, ...
#define WCTP_EVENT_ARGUMENTS(...) \
  WCTP_EVENT_EACH(WCTP_EVENT_ARGUMENT, WCTP_EVENT_COMMA, __VA_ARGS__)

#define WCTP_EVENT_TYPE(Type, Parameter) Type
#define WCTP_EVENT_PARAMETER(Type, Parameter) Type Parameter
#define WCTP_EVENT_ARGUMENT(Type, Parameter) Parameter
#define WCTP_EVENT_COMMA() ,
#define WCTP_EVENT_NOTHING()

/// Applies each to every (Type, Parameter) pair, with separator() between two.
#define WCTP_EVENT_EACH(each, separator, ...) \
  __VA_OPT__(WCTP_EVENT_RESCAN(WCTP_EVENT_EACH_ONE(each, separator, __VA_ARGS__)))
#define WCTP_EVENT_EACH_ONE(each, separator, pair, ...) \
  each pair __VA_OPT__(separator() WCTP_EVENT_EACH_AGAIN WCTP_EVENT_PARENS \
                       (each, separator, __VA_ARGS__))
#define WCTP_EVENT_PARENS ()
#define WCTP_EVENT_EACH_AGAIN() WCTP_EVENT_EACH_ONE
// Each scan takes the walk one pair further: 64 scans, for up to 64 parameters.
#define WCTP_EVENT_RESCAN(...) \
  WCTP_EVENT_RESCAN16(WCTP_EVENT_RESCAN16(WCTP_EVENT_RESCAN16(WCTP_EVENT_RESCAN16(__VA_ARGS__))))
#define WCTP_EVENT_RESCAN16(...) \
  WCTP_EVENT_RESCAN4(WCTP_EVENT_RESCAN4(WCTP_EVENT_RESCAN4(WCTP_EVENT_RESCAN4(__VA_ARGS__))))
#define WCTP_EVENT_RESCAN4(...) \
  WCTP_EVENT_RESCAN1(WCTP_EVENT_RESCAN1(WCTP_EVENT_RESCAN1(WCTP_EVENT_RESCAN1(__VA_ARGS__))))
#define WCTP_EVENT_RESCAN1(...) __VA_ARGS__

// clang-format on
