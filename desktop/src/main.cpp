#include "lib/startup.hpp"

int main(int argc, char** argv) { veltrin::run(argc, argv); }
