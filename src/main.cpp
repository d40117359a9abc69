#include "app/run.h"

int main(int argc, char** argv) { return murmex::run(argc, argv); }
