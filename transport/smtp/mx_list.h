// The MX hosts of a domain in the order delivery tries them, and the DNS
// questions the SMTP client asks (MX records, whether a domain has a host).
//
// The answers come through MxListOps, so tests (and start-up, until the
// server's own resolver is linked) choose where they come from.
#pragma once

inline constexpr int MX_LIST_MAX = 32;

// MX text of the resolver: "preference:host" items joined with ",".
struct MxList {
  int count;
  int preference[MX_LIST_MAX];
  char *host[MX_LIST_MAX];
  int floor;  // -1 until the first host is handed out
};

// Where the look-ups go. lookup_mx gives the MX text of domain as a new
// text (Sys_x_Free) in *text_out: 0, ERR_DNS_EMPTY_RESPONSE when the domain
// has no MX records, another negative code when no answer came. lookup_a
// gives the A answer text the same way. Unset entries answer
// ERR_BAD_DNS_RESPONSE.
struct MxListOps {
  int (*lookup_mx)(const char *domain, const char *servers, char **text_out);
  int (*lookup_a)(const char *name, char **text_out);
};
// Copies the table; null restores the defaults.
void mx_list_set_ops(const MxListOps *ops);

// MX records of domain through the look-up with SMTP_SMART_DNS_HOST. 0 with
// *text_out a new text, or the look-up's code.
int dns_query_mx(const char *domain, char **text_out);
// 0 when domain has an A record or MX records; ERR_REMOTE_DOMAIN_NO_DNS
// when the DNS says it has neither; the look-up's code (a temporary
// failure) when no answer came.
int dns_domain_has_host(const char *domain);

// Looks the MX records of domain up and hands out the first host (new
// text, Sys_x_Free) in *first_host: the lowest preference, the earliest
// among equal ones. *error_out gets the look-up's code. New list
// (mx_list_free), or null with ERR_MX_STRING_FORMAT for a text without
// pairs or a preference without host, or the look-up's code.
[[nodiscard]] MxList *mx_list_create(const char *domain, char **first_host, int *error_out);
// The same from an MX text already at hand.
[[nodiscard]] MxList *mx_list_parse(const char *text, char **first_host);
// The next host in preference order (new text in *host): 0, or
// ERR_NO_MORE_MX when every host was handed out.
int mx_list_next(MxList *list, char **host);
void mx_list_free(MxList *list);
