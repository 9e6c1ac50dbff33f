// Reproducible output: with SOURCE_DATE_EPOCH set (seconds since 1970, the convention of
// reproducible builds), the same inputs give the same archive and setup executable bytes on
// any machine, in any folder, at any time. Nothing is then drawn from the clock or the process:
//   - Check1 and Lead come from the archive's properties and decoded stream (the writer's
//     DeriveCheck), so archives of different contents still get different check words;
//   - entry creation and last-write times later than the epoch are stored as the epoch;
//   - a setup executable's package code, when none is given, comes from a digest of the
//     executable itself (Loader, both archives, the stored arguments, the tail block);
//   - the setup executable's PE time stamp is lowered to the epoch when it is later.
// Without the variable everything is as before: fresh check words, lead and package code.
#pragma once

#include "setup_image.h"
#include "writer.h"

#include <stdint.h>

#include <string>

// ReproducibleBuild is declared in setup_image.h, whose input carries it.

// Reads SOURCE_DATE_EPOCH. Returns 0, or ERROR_INVALID_PARAMETER (87) for a value that is not
// a decimal count of seconds (a build that asked for reproducible output must not quietly get
// something else); ReproducibleFailure says so in the error line.
uint32_t ReadReproducibleBuild(ReproducibleBuild *build);

// Fills the error line of a refused SOURCE_DATE_EPOCH.
void ReproducibleFailure(std::string *subject, std::string *text);

// Makes an archive's options reproducible: DeriveCheck and the entry time limit.
void ApplyReproducibleArchive(const ReproducibleBuild &build, ArchiveOptions *options);

// Lowers the image's PE time stamp to the epoch when it is later. Malformed images are left
// for the composing step to refuse.
void LimitImageTimeStamp(const ReproducibleBuild &build, ByteVector *image);

// The package code of a setup executable, digested from its image as composed from parts
// (archives written with a null package code) with a null code, tail block included; it is
// written into both archives' headers and into *code, for the image to be composed again.
void DeriveSetupPackageCode(const ByteVector &unnamedImage, SetupImageParts *parts, GUID *code);
