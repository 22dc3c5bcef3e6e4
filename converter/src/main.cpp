// navoq-doc-convert: converts one document into one JSON line of Markdown or a failure code.
#include "converter/src/cli.h"

int main(int argc, char** argv) { return navoq::converter::Main(argc, argv); }
