// Entry point of the loadable module of the document engines (office_engine.h).
#include "converter/src/office_engine.h"

extern "C" __attribute__((visibility("default"))) const navoq::converter::OfficeEngine*
navoq_office_engine() {
  return &navoq::converter::office::Engine();
}
