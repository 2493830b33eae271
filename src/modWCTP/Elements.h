// The WCTP 1.0 elements the readers look for, each name written once: the element's name, the
// start of its start tag and the start of its end tag (attributes and ">" follow).
#pragma once

namespace wctp::element {

// Gives readers ready-made text to search for, so that a tag is found without joining strings at
// run time. Each constant spells one element three ways, and the three must agree: a slip in one
// would make a reader miss that tag alone. The start and end forms stop before ">", so a search
// also finds tags with attributes. The constants are inline and point to string literals, so every
// source file shares one object that stays valid for the whole run.
struct Name {
  const char* name;   ///< wctp-X
  const char* start;  ///< <wctp-X
  const char* end;    ///< </wctp-X
};

inline constexpr Name Alphanumeric{"wctp-Alphanumeric", "<wctp-Alphanumeric",
                                   "</wctp-Alphanumeric"};
inline constexpr Name ClientQuery{"wctp-ClientQuery", "<wctp-ClientQuery", "</wctp-ClientQuery"};
inline constexpr Name ClientSuccess{"wctp-ClientSuccess", "<wctp-ClientSuccess",
                                    "</wctp-ClientSuccess"};
inline constexpr Name Failure{"wctp-Failure", "<wctp-Failure", "</wctp-Failure"};
inline constexpr Name LookupData{"wctp-LookupData", "<wctp-LookupData", "</wctp-LookupData"};
inline constexpr Name LookupResponse{"wctp-LookupResponse", "<wctp-LookupResponse",
                                     "</wctp-LookupResponse"};
inline constexpr Name LookupSubscriber{"wctp-LookupSubscriber", "<wctp-LookupSubscriber",
                                       "</wctp-LookupSubscriber"};
// Multiple-choice form of a message: the text sits in a wctp-MessageText inside it, where a plain
// message has wctp-Alphanumeric.
inline constexpr Name MCR{"wctp-MCR", "<wctp-MCR", "</wctp-MCR"};
// Its start is also the beginning of "<wctp-MessageReply" and "<wctp-MessageText", and its end
// overlaps theirs likewise. A bare search can stop at those, so the character after the name has
// to tell them apart.
inline constexpr Name Message{"wctp-Message", "<wctp-Message", "</wctp-Message"};
inline constexpr Name MessageReply{"wctp-MessageReply", "<wctp-MessageReply",
                                   "</wctp-MessageReply"};
inline constexpr Name MessageText{"wctp-MessageText", "<wctp-MessageText", "</wctp-MessageText"};
inline constexpr Name NoMessages{"wctp-NoMessages", "<wctp-NoMessages", "</wctp-NoMessages"};
inline constexpr Name Notification{"wctp-Notification", "<wctp-Notification",
                                   "</wctp-Notification"};
inline constexpr Name Operation{"wctp-Operation", "<wctp-Operation", "</wctp-Operation"};
inline constexpr Name Originator{"wctp-Originator", "<wctp-Originator", "</wctp-Originator"};
inline constexpr Name PollResponse{"wctp-PollResponse", "<wctp-PollResponse",
                                   "</wctp-PollResponse"};
inline constexpr Name Recipient{"wctp-Recipient", "<wctp-Recipient", "</wctp-Recipient"};
inline constexpr Name ResponseHeader{"wctp-ResponseHeader", "<wctp-ResponseHeader",
                                     "</wctp-ResponseHeader"};
inline constexpr Name StatusInfo{"wctp-StatusInfo", "<wctp-StatusInfo", "</wctp-StatusInfo"};
inline constexpr Name SubmitClientMessage{"wctp-SubmitClientMessage", "<wctp-SubmitClientMessage",
                                          "</wctp-SubmitClientMessage"};
inline constexpr Name SubmitRequest{"wctp-SubmitRequest", "<wctp-SubmitRequest",
                                    "</wctp-SubmitRequest"};
inline constexpr Name Success{"wctp-Success", "<wctp-Success", "</wctp-Success"};

}  // namespace wctp::element
