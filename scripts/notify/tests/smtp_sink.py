#!/usr/bin/python3
"""smtp_sink.py DIR - an SMTP server on loopback for the mail recipe's test.

Listens on 127.0.0.1 at a free port (aiosmtpd, Debian's python3-aiosmtpd),
writes the port to DIR/port once it listens, and for every mail it receives
writes DIR/mail-N.eml (the mail as received), DIR/mail-N.txt (its subject,
recipients and text part, with LF line ends) and DIR/mail-N-K.bin (the K-th attachment,
decoded), then DIR/mail-N.done. Runs until killed.
"""

import asyncio
import email
import email.policy
import os
import sys

from aiosmtpd.smtp import SMTP


class Sink:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "mail-%d" % self.count)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.content)
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        lines = ["Subject: %s" % msg["Subject"], "To: %s" % msg["To"],
                 "Envelope-To: %s" % ", ".join(envelope.rcpt_tos)]
        body = msg.get_body(preferencelist=("plain",))
        lines.append("")
        lines.append(body.get_content().replace("\r\n", "\n") if body else "")
        with open(base + ".txt", "w") as f:
            f.write("\n".join(lines))
        for k, part in enumerate(msg.iter_attachments(), 1):
            with open("%s-%d.bin" % (base, k), "wb") as f:
                f.write(part.get_payload(decode=True))
            with open("%s-%d.type" % (base, k), "w") as f:
                f.write("%s %s\n" % (part.get_content_type(), part.get_filename()))
        open(base + ".done", "w").close()
        return "250 Message accepted for delivery"


def main():
    folder = sys.argv[1]
    sink = Sink(folder)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    # Port 0: the system picks a free one, which the test reads from DIR/port.
    server = loop.run_until_complete(
        loop.create_server(lambda: SMTP(sink, hostname="norvak-test"), host="127.0.0.1", port=0))
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write("%d\n" % port)
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    loop.run_forever()


if __name__ == "__main__":
    main()
