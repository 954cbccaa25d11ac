"""SMTP_CHECK_MAILER_DOMAIN without a DNS resolver installed: the start-up
says once that the check is not made (and says nothing with the setting
off), and senders of any domain are taken."""

import pytest

from smtp_client import Raw, smtp_server

WARNING = "SMTP_CHECK_MAILER_DOMAIN needs the DNS resolver"


@pytest.mark.parametrize("setting,warnings", [("true", 1), ("false", 0)])
def test_check_without_resolver(setting, warnings):
    with smtp_server(SMTP_CHECK_MAILER_DOMAIN=setting) as (ws, server):
        raw = Raw(ws.spec.smtp_port)
        raw.reply()
        raw.cmd("HELO out.test")
        assert raw.cmd("MAIL FROM:<someone@no-such-domain.invalid>") == ["250 OK"]
        raw.close()
        assert server.log_text("smtp").count(WARNING) == warnings
