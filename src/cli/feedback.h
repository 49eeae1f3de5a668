// feedback: the redacted activity bundle, false-positive reports, the daily digest and the
// event upload, and the guard's "feedback-digest" and "event-upload" tasks.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/timefmt.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "config/config.h"
#include "feedback/digest.h"
#include "feedback/redact.h"
#include "feedback/upload.h"

namespace rookhollow::guard {
class Guard;
}

namespace rookhollow::cli {

using FeedbackLogFn = std::function<void(const std::string&)>;

int CmdFeedback(const Args& args);

// A redactor for the current account: the home folder, the host name and the login name (empty
// when the account cannot be looked up).
feedback::Redactor RedactorFor(const std::string& home, const std::string& host);

// The uploader of upload_url / upload_key with this machine's identifier (made on first use)
// and the current account's redactor; batch size, limits and client at their defaults.
feedback::Uploader NewUploader(const std::string& data_dir, const config::Config& cfg,
                               const std::string& home, const std::string& host,
                               const std::string& os);
// The same uploader for reading its state only (Status, Mark): without the machine identifier,
// so a command that only shows things creates no "machine-id".
feedback::Uploader ViewUploader(const std::string& data_dir, const config::Config& cfg);

// One upload run; logs at most one line (progress, back online, or the first failure of a row).
void UploadEvents(const feedback::Uploader& u, const FeedbackLogFn& log);

// The upload line of `status`: "off", or "on, N uploaded, M waiting ...".
std::string UploadSummary(const feedback::Uploader& u);

// The time of the last digest sent (feedback-last), the zero time when none.
base::timefmt::Time LastDigest(const std::string& data_dir);

// The digest of the journal since `since`; the host only with feedback_identify.
feedback::Digest BuildDigest(const std::string& data_dir, const config::Config& cfg,
                             const std::string& ioc_version, const std::string& os,
                             const std::string& host, base::timefmt::Time since);

// Posts at most one digest per 24 hours to feedback_url, redacted as every upload (home folder,
// user and host names, secrets), and records it in feedback-last.
void PostDigest(const std::string& data_dir, const config::Config& cfg,
                const std::string& ioc_version, const std::string& os, const std::string& host,
                const std::string& home, const FeedbackLogFn& log);

// The summary.txt of the bundle: version, system, guard, service, firewall, policy, roots.
std::string FeedbackSummary(const Ctx& c);

// "feedback-digest": every hour when feedback_url is set, else off.
std::chrono::milliseconds FeedbackDigestInterval(const config::Config& cfg);
void FeedbackDigestTask(guard::Guard& g);

// "event-upload": every minute when upload_url is set, else off. Runs the upload on a thread of
// its own when due and JobBusy is free; the thread releases JobBusy on every way out.
std::chrono::milliseconds EventUploadInterval(const config::Config& cfg);
void EventUploadTask(guard::Guard& g);

void RegisterFeedbackCommand();

}  // namespace rookhollow::cli
