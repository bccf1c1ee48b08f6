// Property tags the message model, the message reader and the listings read
// by name. Named properties are read at fixed tags whose id is the
// property's long id.
#pragma once

#include "engine/common/props.h"

namespace qx::tags {

// Compile-time constants for MAPI property tags, each packing the property id in the high 16 bits
// and the value type in the low 16, such as 001F for Unicode text, 001E for 8-bit text, 0003 for a
// 32-bit integer, 0040 for a FILETIME and 0102 for binary. A lookup by exact tag therefore misses
// the same id stored under another type. The string readers in message_text.cpp cope by swapping
// the type half and looking again. The attach method constants at the end are values of one
// property, not tags.
inline constexpr PropTag kImportance = 0x00170003;
inline constexpr PropTag kMessageClass = 0x001A001F;
inline constexpr PropTag kSubject = 0x0037001F;
// The one time the export date bounds are compared with; message_date tries it second, after
// kDeliveryTime.
inline constexpr PropTag kClientSubmitTime = 0x00390040;
inline constexpr PropTag kSentRepresentingName = 0x0042001F;
inline constexpr PropTag kSentRepresentingAddrType = 0x0064001F;
inline constexpr PropTag kSentRepresentingEmail = 0x0065001F;
inline constexpr PropTag kTransportHeaders = 0x007D001F;
inline constexpr PropTag kSenderName = 0x0C1A001F;
inline constexpr PropTag kRecipientType = 0x0C150003;
inline constexpr PropTag kSenderAddrType = 0x0C1E001F;
inline constexpr PropTag kSenderEmail = 0x0C1F001F;
inline constexpr PropTag kDisplayBcc = 0x0E02001F;
inline constexpr PropTag kDisplayCc = 0x0E03001F;
inline constexpr PropTag kDisplayTo = 0x0E04001F;
inline constexpr PropTag kDeliveryTime = 0x0E060040;
inline constexpr PropTag kMessageFlags = 0x0E070003;
inline constexpr PropTag kMessageSize = 0x0E080003;
inline constexpr PropTag kCompactRecipients = 0x0E120102;
inline constexpr PropTag kCompactAttachments = 0x0E130102;
inline constexpr PropTag kHasAttach = 0x0E1B000B;
inline constexpr PropTag kAttachSize = 0x0E200003;
inline constexpr PropTag kRecordKey = 0x0FF90102;
inline constexpr PropTag kEntryId = 0x0FFF0102;
inline constexpr PropTag kBody = 0x1000001F;
// The 8-bit twin of kBody: 0x1000001F with its low half cleared is 0x10000000, and type 001E makes
// this tag.
inline constexpr PropTag kBody8 = 0x1000001E;
inline constexpr PropTag kRtfCompressed = 0x10090102;
inline constexpr PropTag kHtml = 0x10130102;
inline constexpr PropTag kInternetMessageId = 0x1035001F;
inline constexpr PropTag kInternetMessageId8 = 0x1035001E;
inline constexpr PropTag kDisplayName = 0x3001001F;
inline constexpr PropTag kAddrType = 0x3002001F;
inline constexpr PropTag kEmailAddress = 0x3003001F;
inline constexpr PropTag kCreationTime = 0x30070040;
inline constexpr PropTag kLastModificationTime = 0x30080040;
inline constexpr PropTag kSmtpAddress = 0x39FE001F;
inline constexpr PropTag kContainerClass = 0x3613001F;
inline constexpr PropTag kIpmSubtreeEntryId = 0x35E00102;
inline constexpr PropTag kAttachDataBin = 0x37010102;
// Shares id 0x3701 with kAttachDataBin; the type half alone separates an object from plain bytes.
inline constexpr PropTag kAttachDataObject = 0x3701000D;
inline constexpr PropTag kAttachExtension = 0x3703001F;
inline constexpr PropTag kAttachFilename = 0x3704001F;
inline constexpr PropTag kAttachMethod = 0x37050003;
inline constexpr PropTag kAttachLongFilename = 0x3707001F;
inline constexpr PropTag kAttachMimeTag = 0x370E001F;
inline constexpr PropTag kAttachContentId = 0x3712001F;
inline constexpr PropTag kInternetCpid = 0x3FDE0003;
// PR_MESSAGE_CODEPAGE (0x3FF1 is the message locale id, an LCID, not a code page).
inline constexpr PropTag kMessageCodepage = 0x3FFD0003;
inline constexpr PropTag kSenderSmtpAddress = 0x5D01001F;
inline constexpr PropTag kSentRepresentingSmtpAddress = 0x5D02001F;

// PR_ATTACH_METHOD values.
inline constexpr std::int32_t kAttachByValue = 1;
// The attachment is itself a message, held as an object and not as file bytes.
inline constexpr std::int32_t kAttachEmbeddedMessage = 5;
inline constexpr std::int32_t kAttachOle = 6;  // an OLE object: PR_ATTACH_DATA_OBJ holds a storage

}  // namespace qx::tags
