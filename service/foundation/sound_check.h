// modSysInfo: the sound-driver check before the SIP soft-phone starts.
//
// On Linux the PC's Realtek high-definition audio is an HDA codec whose
// vendor is Realtek, driven by ALSA's HDA driver; its driver version is the
// ALSA driver version the kernel reports. A marker file in the program
// folder remembers a passed (or confirmed) check.
#pragma once

#include <QString>

namespace modSysInfo {

// True: go on (marker present, no such driver, version unconfirmed or recent
// enough); False: the driver is too old. A build number that is no number
// raises the conversion error (rt::VbError 13).
bool CheckSoundDriver();
// The driver's version text, or the empty text when no Realtek HDA codec is
// found.
QString GetSoundDriverVersion();

// Where the kernel's sound information is read ("/proc/asound"); tests point
// it at a folder of their own.
void SetSoundInfoRootForTests(const QString& root);

}  // namespace modSysInfo
