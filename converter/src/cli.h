// The program entry: command line, the guarded conversion and the result line.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace navoq::converter {

inline constexpr const char* kVersionLine = "navoq-doc-convert 0.1.0\n";

struct Command {
  bool version = false;
  std::string input;   // raw path bytes
  std::string format;  // lower-cased
};

// Parses the arguments after the program name; empty for a bad command line.
std::optional<Command> ParseCommandLine(const std::vector<std::string>& args);

// Limits of the child that runs one conversion. The input is at most 100 MiB and every archive
// unpacks to at most 64 MiB; the rest of the address space is room for the document model. The
// server gives the preparation of a document 300 seconds in all, which may take several runs
// (one per page of a PDF): one run gets a fifth of it.
struct GuardLimits {
  rlim_t cpu_seconds = 60;
  rlim_t address_space = rlim_t{3} << 30;  // not applied under AddressSanitizer
};

// Runs `work` in a forked child (no exec) without core dumps and under `limits`, and gives the
// one line it returns. A child ended by the CPU limit, or whose allocation fails (the
// address-space limit), yields the resourceLimit failure line; one that crashes, throws, is
// killed otherwise or answers anything but one line yields the malformed failure line.
std::string RunGuarded(const std::function<std::string()>& work, const GuardLimits& limits = {});

// RunGuarded around the conversion of one file.
std::string GuardedConvert(const std::string& path, const std::string& format);

// Makes every fault signal and an uncaught exception end the process with status 101, silently.
void InstallSilentFaultHandlers();

// The whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace navoq::converter
