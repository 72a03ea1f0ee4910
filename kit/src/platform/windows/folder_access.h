#pragma once
// How a private folder's owner and access list stand: kept as they are, made
// private in place, or refused. Apart from the folder code so that the
// judgement can be tested on access lists built as data, also where the
// system keeps none on folders (Wine).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace kit::platform::internal {

// The form a private folder is made with, and made into.
inline constexpr wchar_t kPrivateFolderSecurity[] = L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";

enum class FolderAccess {
  kept,           // owned by Administrators or SYSTEM, and no one else is granted anything
  makePrivate,    // ours, and no one else may change it, but it is not closed (an access list
                  // inherited from the temporary folder, this user as owner, others may read)
  othersCanWrite, // someone else may change it or what is made in it: what is in it is not ours
  othersOwn,      // another user's
  notPlain,       // an entry of a kind not read here
};

// `self`: who this process makes folders as (its user and its default owner),
// besides Administrators and SYSTEM. A missing access list grants everyone
// everything.
FolderAccess judgeFolderAccess(PSID owner, PACL dacl, const std::vector<PSID>& self);

// This process's user and default owner, as SIDs; empty when they cannot be read.
std::vector<std::vector<BYTE>> processIdentities();

}  // namespace kit::platform::internal
