// The files devmon demo needs beside devmon itself (the simulator, its resolver and companion
// modules) and the runtime folder it prepares for its processes.
#ifndef TULMEX_TOOLS_DEVMON_DEMO_FILES_H
#define TULMEX_TOOLS_DEVMON_DEMO_FILES_H

#include <string>

namespace devmon {

struct DemoFiles {
  std::string devmon;        // this program
  std::string devsim;        // tulmex-devsim
  std::string resolver_dir;  // the folder of libmorlept.so
  std::string companion;     // liblorvenic.so
};

// Finds the simulator and its modules in the build tree devmon was built in, else where an
// install puts them beside devmon (<prefix>/bin, <prefix>/<libdir>/tulmex/modules and
// <prefix>/<libdir>/tulmex-sim). False with *error naming what is missing.
bool FindDemoFiles(DemoFiles* files, std::string* error);

// The resolver module's folder in the build tree devmon runs from (<build>/resolver); empty when
// devmon does not run from a build tree that holds the module.
std::string BuiltResolverFolder();

// The folders of the demo's runtime folder `root`.
struct DemoFolder {
  std::string root;
  std::string modules;  // a copy of the companion module with its Ombrisk.ini (OEMID=DEMO)
  std::string data;     // the clients' XDG_DATA_HOME, so that quick scan writes nothing at home
  std::string trace;    // the simulator's trace of every device request
  std::string log;      // the demo's own record of what happened, one event a line
};

// Makes a fresh runtime folder below $TMPDIR (else /tmp) with the modules folder and the data
// folder. False with *error when it cannot.
bool MakeDemoFolder(const DemoFiles& files, DemoFolder* folder, std::string* error);

}  // namespace devmon

#endif  // TULMEX_TOOLS_DEVMON_DEMO_FILES_H
