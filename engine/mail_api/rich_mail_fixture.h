// Test support: mail as older desktop clients store it. RTF bodies (text
// around pictures whose \binN runs hold raw bytes, 8-bit text in the
// document's code page), an LZFu compressor to store them compressed, as
// the system itself never does, and OLE objects attached by method 6.
// Test code only.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/binary_reader.h"
#include "engine/common/crc32.h"
#include "engine/common/props.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/outlook_message.h"
#include "engine/mail_api/rtf_compressor.h"

namespace qx::testing_rich_mail {

// A PR_RTF_COMPRESSED value of type "LZFu" holding `rtf`: greedy matches of
// 2 to 17 bytes against the ring (which starts with the format's
// dictionary), an end reference at the write position, CRC over the data.
inline Binary lzfu_compress(std::span<const std::uint8_t> rtf) {
  std::array<std::uint8_t, 4096> ring{};
  std::memcpy(ring.data(), kLzfuInitialDictionary.data(), kLzfuInitialDictionary.size());
  std::size_t write = kLzfuInitialDictionary.size();
  Binary out(16, 0);
  std::size_t pos = 0;
  bool ended = false;
  while (!ended) {
    const std::size_t control_at = out.size();
    out.push_back(0);
    for (int bit = 0; bit < 8 && !ended; ++bit) {
      if (pos == rtf.size()) {
        out[control_at] |= static_cast<std::uint8_t>(1u << bit);
        out.push_back(static_cast<std::uint8_t>(write >> 4));
        out.push_back(static_cast<std::uint8_t>((write & 0x0F) << 4));
        ended = true;
        break;
      }
      // The longest match; a copy may run into the bytes it writes itself.
      std::size_t best = 0;
      std::size_t best_offset = 0;
      for (std::size_t offset = 0; offset < ring.size(); ++offset) {
        if (offset == write) continue;  // that reference ends the stream
        std::size_t n = 0;
        while (n < 17 && pos + n < rtf.size()) {
          const std::size_t ahead = (offset + n + ring.size() - write) % ring.size();
          const std::uint8_t b = ahead < n ? rtf[pos + ahead] : ring[(offset + n) % ring.size()];
          if (b != rtf[pos + n]) break;
          ++n;
        }
        if (n > best) {
          best = n;
          best_offset = offset;
        }
      }
      if (best >= 2) {
        out[control_at] |= static_cast<std::uint8_t>(1u << bit);
        out.push_back(static_cast<std::uint8_t>(best_offset >> 4));
        out.push_back(static_cast<std::uint8_t>(((best_offset & 0x0F) << 4) | (best - 2)));
      } else {
        best = 1;
        out.push_back(rtf[pos]);
      }
      for (std::size_t i = 0; i < best; ++i) {
        ring[write] = rtf[pos + i];
        write = (write + 1) % ring.size();
      }
      pos += best;
    }
  }
  store_le<std::uint32_t>(out.data(), static_cast<std::uint32_t>(out.size() - 4));
  store_le<std::uint32_t>(out.data() + 4, static_cast<std::uint32_t>(rtf.size()));
  store_le<std::uint32_t>(out.data() + 8, kRtfCompressed);
  store_le<std::uint32_t>(out.data() + 12, crc32_update(0, std::span<const std::uint8_t>(out).subspan(16)));
  return out;
}

// An RTF-only body: three runs of text with two pictures between them. The
// first picture's \bin256 holds every byte value from 0xFF down to 0x00
// (so a closing brace before an opening one, backslashes and NULs too: a
// reader that miscounts the run shows them as text), the second, in a shape
// group beside its \nonshppict rendering, the same bytes upwards. The third
// run holds 8-bit text of the document's code page, raw and as \'hh and \uN.
struct PictureRtf {
  Binary rtf;
  std::vector<std::string> runs;  // the texts a reader of the body must show
};

inline PictureRtf picture_rtf(int code_page) {
  auto append = [](Binary& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
  PictureRtf out;
  Binary& r = out.rtf;
  append(r, "{\\rtf1\\ansi\\ansicpg" + std::to_string(code_page) +
                "\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}{\\colortbl;\\red0\\green0\\blue0;}\\f0\\fs20 ");
  append(r, "First run: quarterly figures attached.{\\pict\\pngblip\\picw16\\pich16\\bin256 ");
  for (int b = 255; b >= 0; --b) r.push_back(static_cast<std::uint8_t>(b));
  append(r, "}\\par\r\nSecond run: the shipment leaves on Monday.");
  append(r, "{\\*\\shppict{\\pict\\pngblip\\picw16\\pich16\\bin256 ");
  for (int b = 0; b < 256; ++b) r.push_back(static_cast<std::uint8_t>(b));
  append(r, "}}{\\nonshppict{\\pict\\wmetafile8\\picw16\\pich16 010009000003}}\\par\r\n");
  if (code_page == 1251) {
    // "Привет, добрый день." as \'hh, raw bytes, and \u with a fallback.
    append(r, "Third run: \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2, \xE4\xEE\xE1\xF0\xFB\xE9 \\uc1\\u1076\\'e4\xE5\xED\xFC.\\par}");
    out.runs = {"First run: quarterly figures attached.", "Second run: the shipment leaves on Monday.",
                "Third run: \u041F\u0440\u0438\u0432\u0435\u0442, \u0434\u043E\u0431\u0440\u044B\u0439 "
                "\u0434\u0435\u043D\u044C."};
  } else {
    // "café, naïve crème." the same three ways.
    append(r, "Third run: caf\\'e9, na\xEFve cr\\uc1\\u232\\'e8me.\\par}");
    out.runs = {"First run: quarterly figures attached.", "Second run: the shipment leaves on Monday.",
                "Third run: caf\u00E9, na\u00EFve cr\u00E8me."};
  }
  return out;
}

// An embedded OLE object (method 6) whose storage, saved as a compound
// file, is `storage`.
inline MailAttachment ole_object(std::string_view display_name, Binary storage) {
  MailAttachment a = MailAttachment::create(display_name, std::move(storage));
  a.properties[tags::kAttachMethod] = PropEntry{PropValue(tags::kAttachOle), tags::kAttachMethod};
  return a;
}

}  // namespace qx::testing_rich_mail
