"""The configuration of a private Dovecot POP3 server on loopback, shared by
the tests and the benchmarks that run one: POP3 only, no TLS, one
passwd-file of users, every directory under the work directory given, run as
the given user. Fill with str.format(instance=, work=, uid=, gid=, user=,
group=, port=)."""

DOVECOT_CONF = """\
instance_name = {instance}
protocols = pop3
listen = 127.0.0.1
base_dir = {work}/run
state_dir = {work}/state
log_path = {work}/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
mail_location = maildir:{work}/mail/%u/Maildir
first_valid_uid = {uid}
first_valid_gid = {gid}
default_login_user = {user}
default_internal_user = {user}
default_internal_group = {group}
pop3_uidl_format = %08Xu%08Xv
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%n {work}/users
}}
userdb {{
  driver = passwd-file
  args = username_format=%n {work}/users
}}
service pop3-login {{
  chroot =
  user = {user}
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
service imap-urlauth-login {{
  chroot =
}}
service auth {{
  user = {user}
}}
service auth-worker {{
  user = {user}
}}
service stats {{
  user = {user}
}}
"""
