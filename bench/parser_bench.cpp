// Timed driver for the e-mail parser: generates a mixed corpus (plain replies, multipart/
// alternative, HTML newsletters, messages with attachments, delivery-status bounces) and reports
// MB/s and messages/s for the whole walk (MIME walk with repairs and HTML sanitising, quoted-text
// cut, thread keys) and for the whole stage-1 parse (the walk plus header, content and bounce
// signals and placeholders), next to GMime alone parsing the same bytes. Each should stay within
// 3x of GMime's bare parse. The stage-1 parse runs inline here: the main thread's 8 MiB stack
// leaves it the room it needs, so it never hops to a parse thread and the thread CPU time below
// covers all of it.
//
// Usage: bench_parser_bench [messages] [rounds]   (defaults: 2000 messages, 5 rounds; the best
// round of each is reported as MB/s and messages/s, and the ratio is the median over rounds of
// GMime and the walk timed back to back; times are the thread's CPU time).

#include <gmime/gmime.h>
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "email-parser/mime/digest.hpp"
#include "email-parser/mime/gmime_message.hpp"
#include "email-parser/mime/html_text.hpp"
#include "email-parser/sanitize/html_tree.hpp"
#include "email-parser/mime/mime_extract.hpp"
#include "email-parser/quotes/quotes_cut.hpp"
#include "email-parser/stage1/stage1.hpp"
#include "email-parser/threading/threading.hpp"

namespace {

using namespace pellacrest;

// The values index kind_names and the five-element counters in main, so the order here and there
// must match, and a new kind needs all of those arrays enlarged.
enum class Kind { plain, alternative, newsletter, attachments, bounce };
constexpr std::array<const char*, 5> kind_names = {"plain", "alternative", "newsletter",
                                                   "attachments", "bounce"};

// main also reuses this type for bare HTML bodies, so that one_pass can time the tree builders;
// raw then holds HTML instead of a whole message.
struct Message {
  Kind kind;
  std::string raw;
};

// Ordinary words, those the credential-request check looks for among them ("your", "account").
const std::array<const char*, 28> words = {
    "meeting", "budget",  "quarter", "review",  "project", "update", "schedule", "report",
    "invoice", "shipment", "the",    "and",     "for",     "with",   "please",   "attached",
    "thanks",  "draft",   "numbers", "team",    "launch",  "résumé", "naïve",    "Grüße",
    "your",    "account", "card",    "our"};

// Builds the corpus from one random generator and one running id. Each draw moves the generator
// on, so adding, removing or reordering a call changes whatever is generated after it, and figures
// from before and after such a change are measured on different mail.
struct Gen {
  std::mt19937 rng;
  int next_id = 0;

  // Yields 0 to n - 1; n must not be 0.
  std::size_t pick(std::size_t n) { return rng() % n; }

  std::string sentence(int min_words, int max_words) {
    // Both limits are included: for 5 and 14, pick(10) gives 0 to 9 and so 5 to 14 words. The
    // maximum must not be below the minimum.
    int n = min_words + static_cast<int>(pick(static_cast<std::size_t>(max_words - min_words + 1)));
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i > 0) s.push_back(' ');
      s += words[pick(words.size())];
    }
    // Raises a single byte, which is enough because the entries of words start with an ASCII
    // letter; the accented letters come later in the word. At least one word is needed, and the
    // callers ask for two or more.
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    s += ".";
    return s;
  }

  std::string paragraph(int sentences) {
    std::string p;
    for (int i = 0; i < sentences; ++i) {
      if (i > 0) p.push_back(' ');
      p += sentence(5, 14);
    }
    return p;
  }

  // Plain text with line breaks near 72 columns.
  std::string wrapped(const std::string& text, const std::string& prefix = "") {
    // Columns are counted in bytes, so an accented letter takes two. A word that would pass column
    // 72 starts a new line: at column 68 a four-letter word needs 68 + 1 + 4 = 73 and is moved
    // down. The prefix counts towards the line, and quoted text uses that for its "> ". Empty text
    // gives a lone line break.
    std::string out;
    std::size_t col = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      std::string_view word(text.data() + start, end - start);
      if (col == 0) {
        out += prefix;
        col = prefix.size();
      } else if (col + 1 + word.size() > 72) {
        out += "\r\n" + prefix;
        col = prefix.size();
      } else {
        out.push_back(' ');
        ++col;
      }
      out += word;
      col += word.size();
      start = end + 1;
    }
    out += "\r\n";
    return out;
  }

  std::string person(int n) { return fmt::format("user{}@example{}.org", n, n % 7); }

  std::string headers(const std::string& subject, bool reply) {
    // Ids also tie replies together: id 13 gets parent 13 / 3 = 4 and root 13 / 9 = 1, so replies
    // with ids 12 to 14 name the same parent. This gives the thread keys real references to work
    // on.
    int id = next_id++;
    int from = static_cast<int>(pick(300));
    std::string h;
    h += fmt::format("Return-Path: <{}>\r\n", person(from));
    h += fmt::format("Received: from mx{}.example.net (mx{}.example.net [192.0.2.{}])\r\n"
                     "\tby mail.example.com with ESMTPS id {:x}\r\n"
                     "\tfor <me@example.com>; Mon, 3 Jun 2024 10:{:02d}:00 +0000\r\n",
                     id % 9, id % 9, id % 250, rng(), id % 60);
    h += fmt::format("From: \"Sender {}\" <{}>\r\n", from, person(from));
    // The second recipient's name is an RFC 2047 encoded word, so header decoding is part of the
    // timed work.
    h += fmt::format("To: Me <me@example.com>, =?UTF-8?B?SsO8cmdlbg==?= <{}>\r\n",
                     person(from + 1));
    if (pick(3) == 0) h += fmt::format("Cc: {}, {}\r\n", person(from + 2), person(from + 3));
    h += fmt::format("Subject: {}{}\r\n", reply ? "Re: " : "", subject);
    h += fmt::format("Date: Mon, 3 Jun 2024 10:{:02d}:{:02d} +0200\r\n", id % 60, (id * 7) % 60);
    h += fmt::format("Message-ID: <{}.{:x}@mail.example.com>\r\n", id, rng());
    if (reply) {
      h += fmt::format("In-Reply-To: <{}.parent@mail.example.com>\r\n", id / 3);
      h += fmt::format(
          "References: <{}.root@mail.example.com>\r\n <{}.parent@mail.example.com>\r\n", id / 9,
          id / 3);
    }
    // The block ends without the blank line, so a caller can add its own content headers and must
    // then close the head itself.
    h += "MIME-Version: 1.0\r\n";
    return h;
  }

  std::string reply_body() {
    std::string body;
    // One to three fresh paragraphs, then an attribution line, two to five quoted ones and a
    // signature behind "-- ". The quoted part and the signature give quotes_cut something to find,
    // and the size of new_text depends on it.
    for (int i = 0, n = 1 + static_cast<int>(pick(3)); i < n; ++i) {
      body += wrapped(paragraph(2 + static_cast<int>(pick(4)))) + "\r\n";
    }
    body += "On Mon, 3 Jun 2024 at 09:12, Someone Else <someone@example.org> wrote:\r\n";
    for (int i = 0, n = 2 + static_cast<int>(pick(4)); i < n; ++i) {
      body += wrapped(paragraph(3), "> ") + ">\r\n";
    }
    body += "-- \r\nSender\r\nExample Ltd.\r\n";
    return body;
  }

  std::string newsletter_html(int sections) {
    // Holds things an HTML sanitiser has to deal with: a style block, 1x1 and hidden images, an
    // onclick handler and a script, all inside nested table markup. The sections repeat the same
    // shape with new text, so their number sets the size.
    std::string h =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>td{font-family:Arial}"
        ".btn{color:#fff;background:#06c}</style></head><body style=\"margin:0\">"
        "<img src=\"https://t.example.net/open.gif?u=123\" width=\"1\" height=\"1\" alt=\"\">"
        "<table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" align=\"center\">";
    for (int s = 0; s < sections; ++s) {
      // Several arguments draw from the generator, and C++ leaves their order of evaluation open.
      // The corpus therefore repeats from run to run of one build, but may differ between
      // compilers.
      h += fmt::format(
          "<tr><td style=\"padding:12px 24px\"><h2 style=\"color:#333\">{}</h2>"
          "<img src=\"https://cdn.example.net/img/{}.jpg\" width=\"552\" alt=\"{}\">"
          "<p style=\"font-size:14px;line-height:20px\">{} <b>{}</b> <i>{}</i></p>"
          "<p><a class=\"btn\" href=\"https://links.example.net/c?u={}&amp;s={}\" "
          "target=\"_blank\" onclick=\"track({})\">Read more &raquo;</a></p></td></tr>",
          sentence(3, 6), s, sentence(2, 4), paragraph(3), sentence(3, 6), sentence(3, 6), rng(),
          s, s);
    }
    h += "<tr><td style=\"font-size:11px;color:#999\"><p>You receive this because you signed up."
         " <a href=\"https://links.example.net/unsubscribe?u=1\">Unsubscribe</a></p>"
         "<div style=\"display:none\"><img src=\"https://t.example.net/p.gif\"></div>"
         "<script>var x=1;</script></td></tr></table></body></html>";
    return h;
  }

  // Base64 in lines of 76 characters.
  std::string base64(const std::string& data) {
    std::string flat = core::base64_encode(core::as_bytes(data));
    std::string out;
    // substr shortens the last piece by itself: 100 encoded characters become lines of 76 and 24.
    // Each line ends in a line break, so a boundary can follow directly.
    for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
    return out;
  }

  std::string random_bytes(std::size_t n) {
    std::string s(n, '\0');
    // Keeps the low 8 bits of one draw per byte. The parts called PDF and PNG are thus noise with
    // the right headers; what they cost is decoding and digesting, not any reading of their
    // format.
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }

  std::string html_of_text(const std::string& text) {
    std::string h = "<html><body><div dir=\"ltr\">";
    // Carriage returns are dropped and a newline writes its own CRLF after the <br>, so line ends
    // aren't doubled. Escaping the angle brackets keeps quote marks and the address in the
    // attribution line visible as text.
    for (char c : text) {
      if (c == '\r') continue;
      if (c == '\n') {
        h += "<br>\r\n";
      } else if (c == '<') {
        h += "&lt;";
      } else if (c == '>') {
        h += "&gt;";
      } else {
        h.push_back(c);
      }
    }
    return h + "</div></body></html>\r\n";
  }

  Message plain() {
    std::string m = headers(sentence(3, 7), true);
    m += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    m += reply_body();
    return {Kind::plain, m};
  }

  Message alternative() {
    // The random suffix keeps boundaries apart between messages. The body's signature line "-- "
    // can't be taken for one, as a delimiter has the full boundary text after its two dashes.
    std::string b = fmt::format("alt-{:x}", rng());
    std::string text = reply_body();
    std::string m = headers(sentence(3, 7), pick(2) == 0);
    m += fmt::format("Content-Type: multipart/alternative; boundary=\"{}\"\r\n\r\n", b);
    m += fmt::format("--{}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n\r\n", b);
    for (char c : text) {
      auto u = static_cast<unsigned char>(c);
      // Quoted-printable in its smallest form: '=' and bytes from 128 up become an '=' with two
      // hex digits, so "é" turns into =C3=A9, while line breaks pass through. No soft breaks are
      // added; the text was already wrapped.
      if (u >= 128 || c == '=') {
        m += fmt::format("={:02X}", u);
      } else {
        m.push_back(c);
      }
    }
    m += fmt::format("--{}\r\nContent-Type: text/html; charset=utf-8\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n", b);
    // The HTML part carries the same text as the plain one, so both halves of the message agree,
    // and base64 adds a decoding step before the HTML is parsed.
    m += base64(html_of_text(text));
    m += fmt::format("--{}--\r\n", b);
    return {Kind::alternative, m};
  }

  Message newsletter() {
    std::string b = fmt::format("news-{:x}", rng());
    // Between 6 and 15 sections. The plain part stays at six sentences, so the HTML makes up most
    // of the message.
    std::string html = newsletter_html(6 + static_cast<int>(pick(10)));
    std::string m = headers(sentence(4, 8), false);
    m += "List-Unsubscribe: <https://links.example.net/unsubscribe?u=1>\r\n";
    m += fmt::format("Content-Type: multipart/alternative; boundary=\"{}\"\r\n\r\n", b);
    m += fmt::format("--{}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", b);
    m += wrapped(paragraph(6));
    m += fmt::format("--{}\r\nContent-Type: text/html; charset=utf-8\r\n"
                     "Content-Transfer-Encoding: 8bit\r\n\r\n", b);
    // The HTML ends without a line break, and a delimiter must begin on a line of its own.
    m += html + "\r\n";
    m += fmt::format("--{}--\r\n", b);
    return {Kind::newsletter, m};
  }

  Message attachments() {
    // Two levels: the outer mixed part holds a related part, HTML plus the image it refers to by
    // cid, followed by one to three attachments. The inner boundary has to be closed before the
    // outer one goes on, or the attachments would land inside the related part.
    std::string mixed = fmt::format("mixed-{:x}", rng());
    std::string related = fmt::format("rel-{:x}", rng());
    std::string text = reply_body();
    std::string m = headers(sentence(3, 7), pick(2) == 0);
    m += fmt::format("Content-Type: multipart/mixed; boundary=\"{}\"\r\n\r\n", mixed);
    m += fmt::format("--{}\r\nContent-Type: multipart/related; boundary=\"{}\"\r\n\r\n", mixed,
                     related);
    m += fmt::format("--{}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n", related);
    m += "<html><body><p>" + paragraph(4) + "</p><img src=\"cid:logo@example\"></body></html>\r\n";
    m += fmt::format("--{}\r\nContent-Type: image/png\r\nContent-ID: <logo@example>\r\n"
                     "Content-Disposition: inline\r\nContent-Transfer-Encoding: base64\r\n\r\n",
                     related);
    m += base64(random_bytes(2000 + pick(4000)));
    m += fmt::format("--{}--\r\n", related);
    for (int i = 0, n = 1 + static_cast<int>(pick(3)); i < n; ++i) {
      m += fmt::format("--{}\r\nContent-Type: application/pdf; name=\"report-{}.pdf\"\r\n"
                       "Content-Disposition: attachment; filename=\"report-{}.pdf\"\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n", mixed, i, i);
      // 8,000 to 47,999 raw bytes, a third more once in base64. These messages therefore weigh
      // much more in the corpus's MB than in its message count.
      m += base64(random_bytes(8000 + pick(40000)));
    }
    m += fmt::format("--{}--\r\n", mixed);
    return {Kind::attachments, m};
  }

  Message bounce() {
    std::string b = fmt::format("dsn-{:x}", rng());
    std::string m = "From: Mail Delivery System <MAILER-DAEMON@mx.example.net>\r\n"
                    "To: me@example.com\r\nSubject: Undelivered Mail Returned to Sender\r\n";
    m += fmt::format("Date: Mon, 3 Jun 2024 11:00:00 +0000\r\nMessage-ID: <bounce.{}@mx>\r\n",
                     next_id++);
    m += fmt::format("MIME-Version: 1.0\r\nContent-Type: multipart/report; "
                     "report-type=delivery-status; boundary=\"{}\"\r\n\r\n", b);
    m += fmt::format("--{}\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
                     "This is the mail system at host mx.example.net.\r\n\r\n"
                     "I'm sorry to have to inform you that your message could not\r\n"
                     "be delivered to one or more recipients.\r\n\r\n"
                     "<nobody@example.org>: host mx.example.org said: 550 5.1.1 User "
                     "unknown\r\n\r\n",
                     b);
    m += fmt::format("--{}\r\nContent-Type: message/delivery-status\r\n\r\n"
                     "Reporting-MTA: dns; mx.example.net\r\n\r\n"
                     "Final-Recipient: rfc822; nobody@example.org\r\nAction: failed\r\n"
                     "Status: 5.1.1\r\nDiagnostic-Code: smtp; 550 5.1.1 User unknown\r\n\r\n", b);
    m += fmt::format("--{}\r\nContent-Type: message/rfc822\r\n\r\n", b);
    // The returned mail is a complete generated reply with its own headers, so a bounce uses up
    // two ids: one for its own Message-ID and one for the message inside.
    m += plain().raw;
    m += fmt::format("--{}--\r\n", b);
    return {Kind::bounce, m};
  }

  Message any() {
    // Roughly an inbox: mostly plain and alternative, a fair share of newsletters.
    std::size_t r = pick(100);
    // The limits are cumulative: 30 in 100 plain, 30 alternative, 20 newsletters, 12 with
    // attachments and the remaining 8 bounces.
    if (r < 30) return plain();
    if (r < 60) return alternative();
    if (r < 80) return newsletter();
    if (r < 92) return attachments();
    return bounce();
  }
};

// CPU time of this thread: other work on a shared machine disturbs it far less than wall time.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What the whole walk does to one message; the sink keeps the work from being optimised away.
std::size_t whole_walk(const std::string& raw) {
  auto parsed = email_parser::mime_extract(core::as_bytes(raw));
  // A message that doesn't parse adds 0 to the sink and takes little time, so it would flatter the
  // speed without any error; main looks at the sums at the end.
  if (!parsed) return 0;
  std::size_t sink = parsed->text.size() + parsed->attachments.size();
  if (parsed->html_sanitized) sink += parsed->html_sanitized->size();
  auto cut = email_parser::quotes_cut(parsed->text);
  sink += cut.new_text.size();
  auto signals = email_parser::threading_signals(*parsed);
  sink += signals.ids.size() + signals.subject_participants_key.size();
  std::optional<std::string_view> sender;
  // The sender is a view of the address held by parsed, so parsed has to stay alive until
  // thread_key_derive returns. A message without a From passes an empty optional, and a missing
  // Message-ID becomes an empty string.
  if (parsed->from) sender = parsed->from->address;
  sink += email_parser::thread_key_derive("acct-1", parsed->message_id.value_or(""), sender,
                                          parsed->date_ms)
              .size();
  return sink;
}

// The whole stage-1 parse, as a sync runs it on every fetched message.
std::size_t stage1_whole(const std::string& raw) {
  auto parsed = email_parser::email_parse_stage1(core::as_bytes(raw), "acct-1", "imap.example.com");
  if (!parsed) return 0;
  return parsed->new_part.new_text.size() + parsed->thread_key.size() + (parsed->dsn ? 1 : 0);
}

// GMime alone: the message tree built from the bytes, nothing decoded.
std::size_t gmime_parse(const std::string& raw) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  std::size_t sink = message != nullptr ? 1 : 0;
  // The parser gives no message when it can't build one, and g_object_unref must not be called on
  // null. Parser and stream are references of their own and are released in either case.
  if (message != nullptr) g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
  return sink;
}

// A reference for the decoding cost: GMime's parse, every leaf decoded the plain GMime way (text
// parts through its charset converter) and every non-text leaf digested. The walk itself skips
// the converter for text that is already valid UTF-8.
std::size_t gmime_decode(const std::string& raw) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  std::size_t sink = 0;
  if (message != nullptr) {
    g_mime_message_foreach(
        message,
        [](GMimeObject*, GMimeObject* part, gpointer data) {
          // A lambda without captures converts to the C callback GMime expects, so the running
          // total travels through the user-data pointer.
          auto* total = static_cast<std::size_t*>(data);
          // The text test has to come first, because a text part is a GMimePart as well and would
          // otherwise be digested instead of converted. Containers such as multiparts match
          // neither branch and add nothing.
          if (GMIME_IS_TEXT_PART(part)) {
            char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
            if (text != nullptr) *total += std::strlen(text);
            g_free(text);
          } else if (GMIME_IS_PART(part)) {
            GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
            if (content == nullptr) return;
            GMimeStream* out = g_mime_stream_mem_new();
            g_mime_data_wrapper_write_to_stream(content, out);
            // The byte array belongs to the memory stream, so its length and the digest are taken
            // before out is released. The content wrapper is borrowed from the part and is not
            // released here.
            GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
            auto digest = email_parser::sha256_digest(core::ByteView(bytes->data, bytes->len));
            *total += bytes->len + digest.size();
            g_object_unref(out);
          }
        },
        &sink);
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return sink;
}

// Our tree builder alone on one chosen HTML body.
std::size_t tree_alone(const std::string& html) {
  auto tree = email_parser::html::Tree::parse_fragment(html);
  return tree.root()->first_child != nullptr ? 1 : 0;
}

// gumbo on the same body, for comparison: the HTML parser used before ours.
std::size_t gumbo_alone(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  // Zero turns off the recording of parse errors, which would otherwise cost time on newsletter
  // markup. Parsing as a fragment in body context gives gumbo the same kind of job as
  // Tree::parse_fragment.
  options.max_errors = 0;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  std::size_t sink = output->root != nullptr ? 1 : 0;
  gumbo_destroy_output(&options, output);
  return sink;
}

// best starts far above any real pass, so the first one replaces it. sink adds up over the passes
// and is read at the end of main for the main timings.
struct Timing {
  double best = 1e300;
  std::size_t sink = 0;
};

// Times one run over the corpus on the calling thread; the clock is read twice per pass, not per
// message, so its own cost stays out of the result. It updates the best time and also returns this
// pass's time for the per-round ratio.
template <typename F>
double one_pass(const std::vector<Message>& corpus, Timing& t, F&& each) {
  double start = thread_seconds();
  for (const Message& m : corpus) t.sink += each(m.raw);
  double took = thread_seconds() - start;
  t.best = std::min(t.best, took);
  return took;
}

// GMime and the whole walk in alternating passes, so both see the same machine; the ratio is
// the median of the per-round ratios.
struct Pair {
  Timing gmime;
  Timing ours;
  double ratio = 0;
};

template <typename F>
Pair time_pair(const std::vector<Message>& corpus, int rounds, F&& ours) {
  Pair p;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double g = one_pass(corpus, p.gmime, gmime_parse);
    double o = one_pass(corpus, p.ours, ours);
    // The ratio is formed within a round, so a slow phase of the machine tends to hit both sides.
    // A ratio of the two best times could mix a lucky round of one with an ordinary round of the
    // other.
    ratios.push_back(o / g);
  }
  std::sort(ratios.begin(), ratios.end());
  // With 5 rounds this is the third of the sorted ratios; with an even number it is the upper of
  // the two middle ones, index 2 of 4. rounds must be at least 1, which main checks.
  p.ratio = ratios[ratios.size() / 2];
  return p;
}

void report(const char* name, const Timing& t, std::size_t messages, std::size_t bytes) {
  // MB means 1,000,000 bytes. 50,000,000 bytes and 2,000 messages in a best pass of 0.5 s print as
  // 100.0 MB/s, 4000 msg/s and 500.00 ms.
  fmt::print("{:<34} {:9.1f} MB/s {:10.0f} msg/s {:9.2f} ms\n", name, bytes / t.best / 1e6,
             messages / t.best, t.best * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Arguments that aren't numbers read as 0 and end up here as well.
  if (count < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [messages] [rounds]\n", argv[0]);
    return 2;
  }
  // Must come before the first parse, since the reference passes call GMime directly.
  email_parser::gmime_init_once();

  // A fixed seed keeps the corpus the same from run to run, so two figures for the same message
  // count can be compared.
  Gen gen{std::mt19937(20240603)};
  std::vector<Message> corpus;
  corpus.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) corpus.push_back(gen.any());
  std::size_t bytes = 0;
  std::array<std::size_t, 5> per_kind{};
  std::array<std::size_t, 5> kind_bytes{};
  for (const Message& m : corpus) {
    bytes += m.raw.size();
    ++per_kind[static_cast<std::size_t>(m.kind)];
    kind_bytes[static_cast<std::size_t>(m.kind)] += m.raw.size();
  }
  fmt::print("corpus: {} messages, {:.1f} MB;", corpus.size(), bytes / 1e6);
  for (std::size_t k = 0; k < kind_names.size(); ++k) {
    fmt::print(" {} {}", kind_names[k], per_kind[k]);
  }
  fmt::print("\nbest of {} rounds\n", rounds);

  // One warm-up pass so pattern compilation and first-use allocations stay out of the timing.
  for (const Message& m : corpus) (void)stage1_whole(m.raw);

  Pair all = time_pair(corpus, rounds, whole_walk);
  report("GMime parse alone", all.gmime, corpus.size(), bytes);
  report("walk + sanitise + cut + keys", all.ours, corpus.size(), bytes);
  // This pair times GMime once more next to the stage-1 passes. Its own GMime time goes into
  // stage1.ratio but isn't printed as a line.
  Pair stage1 = time_pair(corpus, rounds, stage1_whole);
  report("whole stage-1 parse", stage1.ours, corpus.size(), bytes);

  // Reference figures: plain GMime decoding, and the HTML tree builder against gumbo.
  std::vector<Message> html_bodies;
  // The bodies are collected by an untimed extraction, before the loop that times the tree
  // builders on them.
  for (const Message& m : corpus) {
    auto parsed = email_parser::mime_extract(core::as_bytes(m.raw));
    // Bodies rendered from plain text are written without a parse, so they add nothing here.
    if (parsed && parsed->html && *parsed->html != email_parser::text_to_html(parsed->text)) {
      html_bodies.push_back({m.kind, *parsed->html});
    }
  }
  Timing decode;
  Timing tree;
  Timing gumbo;
  // These three are reported by their best pass and not as paired ratios; they take turns within a
  // round so that a slow spell doesn't fall on one of them alone.
  for (int r = 0; r < rounds; ++r) {
    one_pass(corpus, decode, gmime_decode);
    one_pass(html_bodies, tree, tree_alone);
    one_pass(html_bodies, gumbo, gumbo_alone);
  }
  std::size_t html_bytes = 0;
  for (const Message& m : html_bodies) html_bytes += m.raw.size();
  report("GMime parse+decode, digests (ref.)", decode, corpus.size(), bytes);
  fmt::print("HTML bodies: {} of {:.1f} MB; trees built at {:.1f} MB/s of HTML, gumbo {:.1f} MB/s\n",
             html_bodies.size(), html_bytes / 1e6, html_bytes / tree.best / 1e6,
             html_bytes / gumbo.best / 1e6);
  // Both figures are best passes over the same corpus, so their quotient estimates how much of the
  // walk goes into building HTML trees.
  fmt::print("HTML trees take {:.0f} ms of the walk's {:.0f} ms\n", tree.best * 1e3,
             all.ours.best * 1e3);

  // Per kind, so a regression shows where it is.
  for (std::size_t k = 0; k < kind_names.size(); ++k) {
    std::vector<Message> subset;
    for (const Message& m : corpus) {
      if (static_cast<std::size_t>(m.kind) == k) subset.push_back(m);
    }
    // A small corpus may lack a kind altogether; skipping it avoids rates worked out from zero
    // bytes and an empty pass.
    if (subset.empty()) continue;
    Pair p = time_pair(subset, rounds, whole_walk);
    Pair s = time_pair(subset, rounds, stage1_whole);
    Timing d;
    for (int r = 0; r < rounds; ++r) one_pass(subset, d, gmime_decode);
    // The walk and stage-1 factors are medians of per-round ratios, while the decoding factor
    // divides two best times, so the last one reacts more to a single lucky pass.
    fmt::print("  {:<12} {:5} msgs  GMime {:7.1f} MB/s  walk {:7.1f} MB/s {:5.2f}x  "
               "stage 1 {:7.1f} MB/s {:5.2f}x  GMime decoding (ref.) {:5.2f}x\n",
               kind_names[k], subset.size(), kind_bytes[k] / p.gmime.best / 1e6,
               kind_bytes[k] / p.ours.best / 1e6, p.ratio, kind_bytes[k] / s.ours.best / 1e6, s.ratio,
               d.best / p.gmime.best);
  }

  // A ratio of exactly 3.0 still meets the target. The check uses the unrounded value, so 3.001
  // prints as 3.00x and is reported as MISSED.
  bool walk_ok = all.ratio <= 3.0;
  bool stage1_ok = stage1.ratio <= 3.0;
  fmt::print("whole walk / GMime parse (median of rounds): {:.2f}x (target 3x {})\n", all.ratio,
             walk_ok ? "met" : "MISSED");
  fmt::print("stage-1 parse / GMime parse (median of rounds): {:.2f}x (target 3x {})\n", stage1.ratio,
             stage1_ok ? "met" : "MISSED");
  // Reading the sums here makes the results of the timed calls observable, so the compiler has to
  // keep the work that produces them. A sum of zero means that not one message gave any output.
  if (all.gmime.sink == 0 || all.ours.sink == 0 || stage1.ours.sink == 0) {
    std::fprintf(stderr, "nothing parsed\n");
  }
  return walk_ok && stage1_ok ? 0 : 1;
}
