// Control requests that steer the engine while it runs: pause and resume a
// link's receivers (4, 5), pause, resume, cancel, re-prioritise and reset
// the failure counts of a range of jobs in the journals (640, 650, 680,
// 620, 610), drop rows that failed too often (705), switch the
// sender-side excludes (710) and change the log letters (510).
//
// Payloads are '|'-separated: "link|receiver|x" (4, 5; the third field
// must be present), "link|receiver|first|last" (640, 650, 680),
// "link|receiver|first|last|n" (610 failures, 620 priority, 705 limit),
// "link|receiver|value" (710), the letters (510). Every number must be a
// decimal integer: anything else is error 10 and changes nothing, so that
// a mistyped limit never reads as 0. Job range: a last id below 0 takes
// the first's value, then a first below 0 the last's; still below 0 is
// no range.
//
// Targets are the receivers of links this host sends on whose link name
// and receiver host name the patterns select (whole names, as the
// collector matches them). Each target's statement runs on its link's
// journal under the database lock.
//
// Replies carry a text. Error 0 only when every target was changed; 1 when
// nothing matched (no target, or no job range); 10 for a bad payload;
// -1 (all bits) when a statement failed for some target (each logged).
// The pause reply is the state word ("Paused " or "Running "), error 1 when
// any pair failed or none matched; the connection stays open after it.
#pragma once

struct qv_ddistmsg_conn;
struct qv_pmsg;

int qv_ddistmsg_pause_link(qv_ddistmsg_conn* c, qv_pmsg* m);
int qv_ddistmsg_job_pause(qv_ddistmsg_conn* c, qv_pmsg* m);
int qv_ddistmsg_job_resume(qv_ddistmsg_conn* c, qv_pmsg* m);
int qv_ddistmsg_job_set_paused(qv_ddistmsg_conn* c, qv_pmsg* m, int paused);
int qv_ddistmsg_job_cancel(qv_ddistmsg_conn* c, qv_pmsg* m);
int qv_ddistmsg_job_failures(qv_ddistmsg_conn* c, qv_pmsg* m);
int qv_ddistmsg_job_priority(qv_ddistmsg_conn* c, qv_pmsg* m);
int qv_ddistmsg_failure_limit(qv_ddistmsg_conn* c, qv_pmsg* m);
int qv_ddistmsg_set_excludes(qv_ddistmsg_conn* c, qv_pmsg* m);
// 707 (link|receiver): moves the rows given up of every receiver matching
// the patterns back into its journal, pending with no failures; the reply
// says how many. Error 1 "No matches" when nothing matched, -1 (all bits)
// when a journal could not be changed.
int qv_ddistmsg_queue_given_up(qv_ddistmsg_conn* c, qv_pmsg* m);
// 510: applies the letters, or leaves the current ones when any letter is
// unknown (error 10). The request goes back as the reply on success.
int qv_ddistmsg_set_trace(qv_ddistmsg_conn* c, qv_pmsg* m);

// 1 when every character of `letters` is a log letter the logger knows.
int qv_ddistmsg_log_letters_ok(const char* letters);
