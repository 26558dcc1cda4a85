// The desktop application: one window hosting the web front end.
#include "corvane_app_lib/run.h"

int main() { corvane_app_lib::run(); }
