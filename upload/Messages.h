/*
 * Holds the wording for the upload journal, the copy queue and the rclone runs, mostly as
 * fragments that callers join with a path, a count or an error. The spaces and colons at their
 * ends are part of the joined sentence, so a changed fragment must still fit its neighbours.
 */
#pragma once

// Every text of the upload library that a user can see.
namespace Messages
{
constexpr const char* uploadJournalUnwritable = "Upload journal could not be written: ";
constexpr const char* uploadJournalUnreadable = "Upload journal could not be read: ";
constexpr const char* uploadQueued = "Uploads: ";
constexpr const char* uploadQueuedFromJournal = " queued from the journal";
constexpr const char* uploaded = "Uploaded ";
constexpr const char* uploadedTo = " to ";
constexpr const char* uploadGone = "Upload passed over, the file is gone: ";
constexpr const char* uploadFailing = "Uploads failing, retried with a growing pause: ";
// Joined around the count of failures: "Uploads work again after 3 failed tries".
constexpr const char* uploadBack = "Uploads work again after ";
constexpr const char* uploadBackFailures = " failed tries";
constexpr const char* uploadDeleted = "Removed the local copy of ";
constexpr const char* uploadDeletedChecked = ", the remote holds it whole (size and MD5)";
constexpr const char* uploadNotVerified = "the remote's copy differs from the local file: ";
constexpr const char* uploadNoHash = "the remote gave no MD5 for ";
constexpr const char* uploadKeptInUse = "Kept the local copy of a video still growing: ";
constexpr const char* rcloneNotStarted = "rclone could not be started: ";
constexpr const char* rcloneFailed = "rclone failed with status ";
// Complete in itself: it replaces whatever output a stopped run had.
constexpr const char* rcloneKilled = "rclone was stopped";
constexpr const char* rcloneSignal = "rclone ended by signal ";
} // namespace Messages
