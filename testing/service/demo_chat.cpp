// The demo conversation the run command serves, so that every kind of message
// row can be looked at without a second client.
#include <QBuffer>
#include <QColor>
#include <QImage>
#include <string>
#include <vector>
#include <algorithm>

#include "kit/src/utils/clock.h"
#include "testing/service/chat_rooms.h"

namespace testing_support {
namespace {

// Times here are milliseconds, the unit of nowMs, so kDay is 86,400,000.
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 24 * 60 * kMinute;

// A small picture with something to see in it: a diagonal band of the accent
// colour on a light ground.
QByteArray demoPng(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  const QColor ground(0xE8, 0xFB, 0xF8);
  const QColor band(0x08, 0xCF, 0xBB);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // d grows with both x and y and wraps every height/2+1 steps, which gives diagonal stripes;
      // the +1 keeps the divisor at least 1 even for a height below 2. For 320×200 the period is
      // 101 and the band is d < 33: pixel (0,0) gives d 0 (band), and (160,0) gives 160*200/320 =
      // 100 (ground).
      const int d = (x * height / width + y) % (height / 2 + 1);
      image.setPixelColor(x, y, d < height / 6 ? band : ground);
    }
  }
  QByteArray bytes;
  // The buffer writes into bytes, so the saved PNG file ends up in the returned array.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A one-page PDF, written out with its cross-reference table so readers open
// it without repairing it.
QByteArray demoPdf() {
  // This is the page's content stream: BT/ET enclose the text, Tf picks font F1 at size 18, Td
  // moves to (24,48) and Tj shows the string.
  const QByteArray text = "BT /F1 18 Tf 24 48 Td (TolvoVPN demo report) Tj ET";
  // The loop below numbers the objects from 1 in array order. The references such as "2 0 R" and
  // "5 0 R" rely on that order, so reordering the entries breaks the links. /Length is the
  // stream's byte count without the newlines around it.
  const QByteArray objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 120] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + QByteArray::number(text.size()) + " >>\nstream\n" + text + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  QByteArray pdf = "%PDF-1.4\n";
  QList<qsizetype> offsets;
  int number = 1;
  for (const QByteArray& object : objects) {
    // Each object's byte offset from the start of the file is recorded before it is appended,
    // because the xref table must list it.
    offsets.append(pdf.size());
    pdf += QByteArray::number(number++) + " 0 obj\n" + object + "\nendobj\n";
  }
  const qsizetype xref = pdf.size();
  // The table has one entry more than there are objects. Entry 0 is the free-list head with
  // generation 65535. Each entry is 20 bytes: the first object sits at offset 9 (the length of
  // "%PDF-1.4\n"), so its entry is "0000000009 00000 n \n".
  pdf += "xref\n0 " + QByteArray::number(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (const qsizetype offset : offsets) pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
  // startxref gives the byte where "xref" begins. /Size counts all six table entries.
  pdf += "trailer\n<< /Size " + QByteArray::number(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         QByteArray::number(xref) + "\n%%EOF\n";
  return pdf;
}

// A short clip that the player can really play: Motion-JPEG frames of a band
// moving across, in an AVI container written out by hand (no encoder needed).
QByteArray demoClip(int width, int height, int frames, int fps) {
  // RIFF and AVI store numbers little-endian, lowest byte first.
  auto le32 = [](QByteArray& out, quint32 v) {
    for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xff));
  };
  auto le16 = [](QByteArray& out, quint16 v) {
    out.append(char(v & 0xff));
    out.append(char(v >> 8));
  };
  // A chunk is a four-character id, the body's size without padding, the body, and a pad byte when
  // the length is odd. A 5-byte body becomes 14 bytes with a size field of 5.
  auto chunk = [&](const char* id, const QByteArray& body) {
    QByteArray out(id, 4);
    le32(out, quint32(body.size()));
    out += body;
    if (body.size() % 2) out.append('\0');
    return out;
  };
  // The LIST type counts inside the chunk's size because it is part of the body.
  auto list = [&](const char* type, const QByteArray& body) { return chunk("LIST", QByteArray(type, 4) + body); };

  std::vector<QByteArray> jpegs;
  quint32 largest = 0;
  for (int f = 0; f < frames; ++f) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(0xE8, 0xFB, 0xF8));
    // The band's left edge runs from -width/4 toward width, so it slides in from the left and
    // leaves on the right. For width 320 and 36 frames, frame 0 starts at -80 and frame 35 at
    // 400*35/36-80 = 308.
    const int x = (width + width / 4) * f / frames - width / 4;
    for (int y = 0; y < height; ++y) {
      for (int dx = 0; dx < width / 4; ++dx) {
        // The bounds check clips the parts of the band that fall outside the picture.
        if (x + dx >= 0 && x + dx < width) image.setPixelColor(x + dx, y, QColor(0x08, 0xCF, 0xBB));
      }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    // The largest frame feeds the header's maximum data rate and the suggested buffer sizes.
    largest = std::max(largest, quint32(bytes.size()));
    jpegs.push_back(std::move(bytes));
  }

  QByteArray avih;
  // With integer division, 12 fps gives 83,333 microseconds a frame.
  le32(avih, quint32(1000000 / fps));  // microseconds a frame
  le32(avih, largest * quint32(fps));  // bytes a second at most
  le32(avih, 0);
  le32(avih, 0x10);  // has an index
  le32(avih, quint32(frames));
  le32(avih, 0);
  le32(avih, 1);  // streams
  le32(avih, largest);
  le32(avih, quint32(width));
  le32(avih, quint32(height));
  for (int i = 0; i < 4; ++i) le32(avih, 0);

  // The stream header opens with type "vids" and handler "MJPG" as one 8-byte run. With scale 1
  // the rate gives frames per second.
  QByteArray strh("vidsMJPG", 8);
  le32(strh, 0);  // flags
  le16(strh, 0);
  le16(strh, 0);
  le32(strh, 0);  // initial frames
  le32(strh, 1);  // scale
  le32(strh, quint32(fps));  // rate
  le32(strh, 0);  // start
  le32(strh, quint32(frames));
  le32(strh, largest);
  le32(strh, 0xffffffff);  // quality
  le32(strh, 0);  // sample size
  le16(strh, 0);
  le16(strh, 0);
  le16(strh, quint16(width));
  le16(strh, quint16(height));

  QByteArray strf;
  // strf is a bitmap info header: 40 is its own size, then 1 plane, 24 bits, compression MJPG and
  // an image size of width*height*3.
  le32(strf, 40);
  le32(strf, quint32(width));
  le32(strf, quint32(height));
  le16(strf, 1);
  le16(strf, 24);
  strf += QByteArray("MJPG", 4);
  le32(strf, quint32(width * height * 3));
  for (int i = 0; i < 4; ++i) le32(strf, 0);

  QByteArray movi;
  QByteArray index;
  for (const QByteArray& jpeg : jpegs) {
    index += QByteArray("00dc", 4);
    le32(index, 0x10);  // a key frame
    // Offsets count from the "movi" type, so the 4 skips it. The entry is written before the chunk
    // is appended, so movi.size() is still where this chunk will start. The first frame's offset
    // is 4.
    le32(index, quint32(4 + movi.size()));  // from the "movi" type
    le32(index, quint32(jpeg.size()));
    movi += chunk("00dc", jpeg);
  }
  // hdrl nests avih and the strl list, and strl holds strh then strf.
  const QByteArray hdrl = list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)));
  const QByteArray body = QByteArray("AVI ", 4) + hdrl + list("movi", movi) + chunk("idx1", index);
  QByteArray riff("RIFF", 4);
  // The RIFF size covers "AVI " and everything after it, but not the RIFF id or this size field.
  le32(riff, quint32(body.size()));
  return riff + body;
}

// A few lines of a connection log, as a user would send it.
QByteArray demoLog() {
  // The text is fixed, and its byte count becomes the file message's size text.
  return "12:01:07 connecting to the Wi-Fi node\n"
         "12:01:08 tunnel up\n"
         "12:04:51 keep-alive missed, reconnecting\n"
         "12:04:53 tunnel up\n";
}

}  // namespace

void addDemoChat(ChatRooms& chat) {
  const std::int64_t room = ChatRooms::kSupportRoomId;
  // Every time below is relative to now, from two days back to five minutes ago, so the demo
  // always looks recent.
  const std::int64_t now = kit::clock().nowMs();
  // Registering the senders first lets postMessage give their messages a registered sender's
  // avatar seed, since none is set here.
  chat.registerDevice("demo-device-support", "support", /*admin=*/true);
  chat.registerDevice("demo-device-lin", "lin");

  // Id and room are left unset because postMessage assigns them.
  const auto from = [](const std::string& sender, const char* nickname, bool admin, const char* type,
                       const std::string& content, std::int64_t at) {
    ChatMessageItem message;
    message.set_senderid(sender);
    message.set_sendernickname(nickname);
    message.set_senderisadmin(admin);
    message.set_messagetype(type);
    message.set_content(content);
    message.set_createdat(at);
    return message;
  };
  const auto support = [&](const char* type, const std::string& content, std::int64_t at) {
    return from("support", "Support", true, type, content, at);
  };
  const auto lin = [&](const char* type, const std::string& content, std::int64_t at) {
    return from("lin", "Lin", false, type, content, at);
  };

  // Messages are posted in rising createdAt order, so messagesOf's oldest-first list also runs by
  // time. The system line has no sender.
  chat.postMessage(room, from("", "", false, "system", "Lin joined the support room", now - 2 * kDay - 10 * kMinute));
  // The text uses bold, italic, code, strikethrough and both list markers.
  ChatMessageItem welcome = support("text",
                                    "Welcome to **TolvoVPN** support!\n"
                                    "- Ask us anything, in *any* language\n"
                                    "* Send your log with `Send log` below\n"
                                    "~~Answers within a day~~ We answer within the hour.",
                                    now - 2 * kDay);
  welcome.set_ispinned(true);
  chat.postMessage(room, std::move(welcome));

  // The id is kept for the answer's reply. No preview is set there, so postMessage copies the
  // question's.
  const std::int64_t question =
      chat.postMessage(room, lin("text", "Hi, the connection drops every few minutes on Wi-Fi.", now - kDay));
  ChatMessageItem screenshot = lin("image", "", now - kDay + kMinute);
  // The full picture and a half-size thumbnail are stored as separate uploads. Width and height
  // describe the full picture.
  screenshot.set_mediapath(chat.storeMedia(demoPng(320, 200), QStringLiteral("screenshot.png"), "image/png"));
  screenshot.set_mediathumbnailpath(
      chat.storeMedia(demoPng(160, 100), QStringLiteral("screenshot_thumb.png"), "image/png"));
  screenshot.set_mediawidth(320);
  screenshot.set_mediaheight(200);
  chat.postMessage(room, std::move(screenshot));

  ChatMessageItem answer = support("text", "Thanks! Which node do you use? A short video of it helps too.",
                                   now - 50 * kMinute);
  answer.set_replytomsgid(question);
  chat.postMessage(room, std::move(answer));

  ChatMessageItem nodes = support("image", "", now - 45 * kMinute);
  nodes.set_mediapath(chat.storeMedia(demoPng(240, 240), QStringLiteral("node_list.png"), "image/png"));
  nodes.set_mediathumbnailpath(chat.storeMedia(demoPng(120, 120), QStringLiteral("node_list_thumb.png"), "image/png"));
  nodes.set_mediawidth(240);
  nodes.set_mediaheight(240);
  chat.postMessage(room, std::move(nodes));

  // A clip the player can play, with its thumbnail.
  const QByteArray clipBytes = demoClip(320, 180, 36, 12);
  // The size is whole kilobytes rounded down: 50,000 bytes would read "48 KB".
  ChatMessageItem clip = lin("video", std::to_string(clipBytes.size() / 1024) + " KB", now - 40 * kMinute);
  clip.set_mediapath(chat.storeMedia(clipBytes, QStringLiteral("wifi_drop.avi"), "video/avi"));
  clip.set_mediathumbnailpath(chat.storeMedia(demoPng(200, 150), QStringLiteral("clip_thumb.png"), "image/png"));
  clip.set_mediawidth(320);
  clip.set_mediaheight(180);
  // Thirty-six frames at 12 fps make 3 seconds.
  clip.set_mediaduration(3);
  chat.postMessage(room, std::move(clip));

  const QByteArray log = demoLog();
  // The log is short enough for the plain "n B" form.
  ChatMessageItem logFile = lin("file", "tolvo.log|" + std::to_string(log.size()) + " B", now - 35 * kMinute);
  logFile.set_mediapath(chat.storeMedia(log, QStringLiteral("tolvo.log"), "text/plain"));
  chat.postMessage(room, std::move(logFile));

  ChatMessageItem report = support("file", "report.pdf|1.2 MB", now - 30 * kMinute);
  report.set_mediapath(chat.storeMedia(demoPdf(), QStringLiteral("report.pdf"), "application/pdf"));
  chat.postMessage(room, std::move(report));

  // A real thumbnail and a clip that is not there: the video page's failure.
  ChatMessageItem howTo = support("video", "1.1 MB", now - 20 * kMinute);
  howTo.set_mediapath("/media/demo/switch_node.mp4");
  howTo.set_mediathumbnailpath(
      chat.storeMedia(demoPng(180, 320), QStringLiteral("switch_node_thumb.png"), "image/png"));
  // The stated 720×1280 size is portrait, the same 9:16 shape as the 180×320 thumbnail.
  howTo.set_mediawidth(720);
  howTo.set_mediaheight(1280);
  howTo.set_mediaduration(8);
  chat.postMessage(room, std::move(howTo));

  ChatMessageItem thanks =
      lin("text", "@support switching to the **Tokyo** node fixed it, thank you!", now - 5 * kMinute);
  // The mention carries the user id itself, apart from the "@support" text in the content.
  thanks.add_mentions("support");
  chat.postMessage(room, std::move(thanks));
}

}  // namespace testing_support
