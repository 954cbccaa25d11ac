// conf/sslcert.xml: the TLS certificate entries of the server.
//
// The file lists one "cert" element per domain, each with a "domain" and an
// "x509pem" element; the PEM file (certificate and private key) lies in
// <root>conf/cert/. The entries go to the TLS manager of foundation/sys,
// which makes the contexts and logs why a certificate cannot be used.
//
//   <sslcert>
//     <cert><domain>example.com</domain><x509pem>example.pem</x509pem></cert>
//   </sslcert>
#pragma once

#include <cstdint>

struct TlsManager;

// Parses the text of sslcert.xml and replaces the manager's entries with
// its "cert" elements (root ends with '/'). Elements without a domain or a
// file add nothing; a domain listed twice (ignoring case) keeps the first.
// Returns 0; -1 for a null text, a document without elements, or a parse
// error (logged "Error in sslcert.xml file(...)" on the pop3agent log, the
// entries then stay as they were).
[[nodiscard]] int sslcert_load_xml(TlsManager *manager, const char *text, const char *root);
// Reads <root>conf/sslcert.xml into the manager and records the file's
// modification time. 0; -1 when the file cannot be read or does not parse.
[[nodiscard]] int sslcert_load_file(TlsManager *manager, const char *root);
// Modification time (seconds since 1970) of the file last loaded; 0 before.
int64_t sslcert_stamp();
// Reloads <root>conf/sslcert.xml into the process-wide manager when its
// modification time is later than the stamp (the configuration refresh).
// 1 when reloaded, 0 when unchanged or unreadable.
int sslcert_refresh(const char *root);
// The start-up step: readies the process-wide manager, loads the file of
// the server root when it can be read and makes the domain table's default
// domain the default TLS domain. Always 0: a server without certificates
// runs without TLS.
int sslcert_step();
