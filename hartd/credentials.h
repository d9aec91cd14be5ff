// The broker's user name and password, from a file of their own: the first
// line the user name, the second the password. They never come from the
// command line (where every user of the machine could read them) and are
// never logged. The file must be a regular file that only its owner may
// read or write (chmod 600, or 400), as ssh insists for its keys; under
// systemd, LoadCredential= hands the service such a file.
#pragma once

#include <string>

namespace hart::hartd {

struct Credentials {
  std::string user;
  std::string password;
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() { Wipe(); }
  // Overwrites both in memory, once they have been handed over.
  void Wipe();
};

// False, with why (naming the file, never what it holds), when the file
// cannot be read, may be read by others or is not two lines.
bool ReadCredentials(const std::string& path, Credentials& credentials, std::string& whyNot);

}  // namespace hart::hartd
