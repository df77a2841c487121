// Hand-written URL inputs over the parser's difficult areas (IPv4 and IPv6 forms, IDNA,
// userinfo, white space, slashes, ports, dot segments, percent forms, odd hosts). The URL parser
// is compared with Node's URL on them, and the AI checks with libcurl's parser.
#pragma once

#include <string>
#include <vector>

namespace pellacrest::testing {

inline const std::vector<std::string>& url_node_cases() {
  static const std::vector<std::string> cases = {
      // IPv4 forms and the "ends in a number" rule
      "http://192.168.0.1/", "http://0x7f.0.0.1/", "http://0177.0.0.1/", "http://2130706433/", "http://127.1/",
      "http://127.0.1/", "http://0x7f000001/", "http://017700000001/", "http://1.2.3.4./", "http://1.2.3.4../",
      "http://256.0.0.1/", "http://1.256/", "http://1.16777216/", "http://1.2.65536/", "http://4294967296/",
      "http://0x100000000/", "http://1.2.3.09/", "http://09.2.3.4/", "http://0x/", "http://0x.0x.0/",
      "http://1.2.3.08/", "http://foo.1/", "http://1.foo/", "http://foo.0x10/", "http://foo.0xg/", "http://0.0.0.0/",
      "http://00000000000000000000000001/", "http://0xffffffff/", "http://0XFFFFFFFF/", "http://1.0x/",
      "http://%31%32%37.0.0.1/", "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "http://.1/", "http://1..1/",
      "http://999999999999999999999/", "http://0x7fffffffffffffffffff/", "http://127.0.0.1:8080/",
      "http://12.34.56.78e/", "http://0..0x300/", "http://1.2.3.4.5./",
      // IPv6
      "http://[::1]/", "http://[::]/", "http://[1:0:0:0:0:0:0:1]/", "http://[1::1]/", "http://[2001:db8:0:0:1:0:0:1]/",
      "http://[0:0:1:0:0:0:1:0]/", "http://[::ffff:192.168.0.1]/", "http://[::127.0.0.1]/",
      "http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[1:2:3:4:5:6:7]/", "http://[1::2::3]/",
      "http://[:1]/", "http://[1:]/", "http://[::1.2.3]/", "http://[::1.2.3.4.5]/", "http://[::1.2.3.256]/",
      "http://[::01.2.3.4]/", "http://[::1.2.3.4x]/", "http://[1:2:3:4:5:6:1.2.3.4]/",
      "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[FFFF::ABCD]/", "http://[0001:0002::00ff]/", "http://[12345::]/",
      "http://[::1]:8080/", "http://[::1]x/", "http://::1]/", "http://[%3A%3A1]/", "http://[::1]]/",
      "http://[ ::1]/", "http://[1:2::3:4:5:6:7]/", "http://[0:0:0:0:0:0:0:0]/", "https://[::ffff:1.2.3.4]:443/",
      "http://[::1.2.3.4]/", "http://[1::.1.2.3]/", "http://[::ffff:0:0]/", "http://[a:b:c:d:e::]/",
      // IDNA
      "http://EXAMPLE.com/", "http://b\xC3\xBC" "cher.de/", "http://B\xC3\x9C" "CHER.de/", "http://fa\xC3\x9F.de/",
      "http://xn--zca.de/", "http://xn--nxasmq6b.com/", "http://xn--/", "http://xn--a.com/", "http://xn--ls8h.la/",
      "http://\xE2\x98\x83.net/", "http://www.ex\xC2\xAD" "ample.com/", "http://a\xE2\x80\x8D" "b.com/",
      "http://\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9.com/", "http://a\xD8\xA7.com/",
      "http://\xEF\xBC\xA5\xEF\xBC\xB8\xEF\xBC\xA1\xEF\xBC\xAD\xEF\xBC\xB0\xEF\xBC\xAC\xEF\xBC\xA5\xEF\xBC\x8E"
      "com/",
      "http://example\xE3\x80\x82" "com/", "http://a..b/", "http://.a/", "http://a./", "http://-a.com/",
      "http://a-.com/", "http://ab--c.com/", "http://a_b.com/", "http://a*b.com/", "http://\xCC\x81" "a.com/",
      "http://a%2Eb/", "http://%E2%98%83.com/", "http://%FF.com/", "http://%zz.com/", "http://%25.com/",
      "http://a%00b/", "http://a<b/", "http://a^b/", "http://a|b/", "http://\xEF\xBF\xBD.com/",
      "http://\xEF\xAC\x80.com/", "http://\xE2\x85\xAB.com/", "http://\xCF\x82.com/", "http://\xE2\x80\x8C.com/",
      "http://a\xE2\x92\x88" "com/", "http://xn--xn--a.com/", "http://xn--a-ecp.ru/", "http://xn--1ug.com/",
      "http://\xF0\x9F\x98\x80.com/", "http://a.xn--ls8h/", "http://A\xCC\x8A.com/", "http://\xE2\x84\xAA.com/",
      // userinfo
      "http://user:pass@host/", "http://user@host/", "http://:pass@host/", "http://user:@host/", "http://@host/",
      "http://:@host/", "http://a@b@c/", "http://a:b@c:d@host/", "http://a:b:c@host/", "http://us er:pa ss@host/",
      "http://\xC3\xBC:\xC3\xB6@host/", "http://%40@host/", "http://a%3Ab@host/", "http://user@/",
      "http://user:pass@/", "http://user@host:8080/", "http://u;=[]^|@host/", "http://u\\@host/", "http://u/@host/",
      "http://u?@host/", "http://u#@host/", "http://@@host/", "http://user:pa@ss@host/", "http://u\"<>`{}@host/",
      // tabs, newlines, outer white space
      "  http://a/  ", "\t\nhttp://a/\r", "h\tt\ntp://a/", "http://a\t.com/", "http://a/b\nc", "http://a/?q\t=1",
      "http://a/#f\r\ng", "\x01http://a/\x1f", "http://a/ b ", "http:\t//a/", "\xC2\xA0http://a/",
      std::string("http://a/\0", 10), std::string("http://a\0b/", 11), "http://a:8\t0/",
      // slashes and backslashes
      "http:\\\\a\\b\\c", "http:/a/b", "http:a/b", "http:///a/b", "http:////a", "https:\\/\\/a", "http:", "http:/",
      "http://", "http:///", "ws:/\\a", "http:\\\\a?x\\y", "http://a#\\b",
      // schemes
      "HTTP://a/", "hTtPs://a/", "ws://a/", "WSS://a/", "ftp://a/", "file:///etc/passwd", "foo://a/", "mailto:x@y",
      "javascript:alert(1)", "ht tp://a/", "1http://a/", "http+x://a", "//a/b", "/a", "a", "", "http", ":http://a",
      "data:text/plain,x", "blob:http://a/x",
      // ports
      "http://a:80/", "http://a:8080/", "https://a:443/", "https://a:80/", "ws://a:80/", "wss://a:443/",
      "ws://a:443/", "http://a:0/", "http://a:65535/", "http://a:65536/", "http://a:00080/",
      "http://a:0000000000000000000000000080/", "http://a:/", "http://a:8a/", "http://a: 80/", "http://a:-1/",
      "http://a:+80/", "http://a:1:2/", "http://a:99999999999999999999/", "http://a:80?x", "http://a:80#y",
      "http://a:80\\b", "http://[::1]:/", "http://a:%38%30/", "http://u@:80/", "http://:80/",
      // dot segments
      "http://a/b/c/./../../g", "http://a/./", "http://a/../", "http://a/..", "http://a/.", "http://a/b/..",
      "http://a/b/../", "http://a/%2e/", "http://a/%2E%2E/b", "http://a/.%2e/b", "http://a/%2e./b",
      "http://a/b/%2e%2e", "http://a/b/...", "http://a/b/.../c", "http://a/b/..c", "http://a/b/.hidden",
      "http://a/b//c", "http://a//", "http://a/b/c/../../../../d", "http://a/b\\..\\c", "http://a/b/..?q",
      "http://a/b/.#f", "http://a/b/%2e?x", "http://a/%2e%2",
      // percent forms, the path, query and fragment sets
      "http://a/\xC3\xBC", "http://a/%", "http://a/%zz", "http://a/%41", "http://a/a b", "http://a/\"<>`{}",
      "http://a/|", "http://a/[x]", "http://a/'", "http://a/\xF0\x9F\x98\x80", "http://a/\x07", "http://a/\x7f",
      "http://a/?'", "http://a/?\"<>`", "http://a/?\xC3\xBC", "http://a/?%zz", "http://a/?a=b&c=d", "http://a/? #",
      "http://a/#`\"<> x", "http://a/#\xC3\xBC", "http://a/##", "http://a/#?", "http://a/?#", "http://a/?",
      "http://a/#", "http://a?", "http://a#", "http://a?#", "http://a/??", "http://a/?x?y", "ws://a/?'",
      "http://a/%2F", "http://a/?{}^|\\", "http://a/#{}^|\\", "http://a/?\x7f", "http://a/#\x01",
      // invalid and odd hosts
      "http://a@/", "http://[/", "http://]/", "http://a]/", "http://a[/", "http://a b.com/", "http://exa#mple.com",
      "http://ex%23ample.com", "http://ex%2Fample.com", "http://%2e/", "http://%2e%2e/", "http://a%20b/",
      "http://a.b%/", "http://a%/", "http://a?b@c/",
  };
  return cases;
}

}  // namespace pellacrest::testing
