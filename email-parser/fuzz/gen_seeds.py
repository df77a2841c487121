#!/usr/bin/python3
"""Writes the large hostile seeds of the MIME target into the folder given: nested address
groups, a long folded header, many fields, deep multiparts and deep embedded messages. Each stays
under 1 MiB, the largest seed AFL++ takes."""
import os
import sys

LIMIT = 1 << 20


def message(head, body="body\r\n"):
    return head + "\r\n" + body


def seeds():
    yield "groups", message("From: a@example.com\r\nTo: " + "g:" * 40000 + "a@b" + ";" * 40000
                            + "\r\nSubject: groups\r\n")
    yield "folded", message("From: a@example.com\r\nSubject: start\r\n" + " w\r\n" * 20000)
    yield "fields", message("From: a@example.com\r\nSubject: fields\r\n" + "X: y\r\n" * 12000)
    parts = "".join('Content-Type: multipart/mixed; boundary="b%d"\r\n\r\n--b%d\r\n' % (i, i)
                    for i in range(2000))
    yield "multiparts", "From: a@example.com\r\nSubject: deep\r\n" + parts + \
        "Content-Type: text/plain\r\n\r\ninner\r\n"
    yield "messages", "From: a@example.com\r\nSubject: deep\r\n" + \
        "Content-Type: message/rfc822\r\n\r\nSubject: x\r\n" * 2000 + \
        "Content-Type: text/plain\r\n\r\ninner\r\n"


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, text in seeds():
        data = text.encode()
        assert len(data) < LIMIT, name
        with open(os.path.join(out, "large-" + name + ".eml"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
