#include "app/startup.hpp"
#include "base/user_places.hpp"

int main(int argc, char** argv) {
  shell::set_program_name(argc > 0 ? argv[0] : nullptr);
  // An option answers and ends here, before anything of the application is started.
  if (const auto status = veltrin::answer_command_line(argc, argv)) return *status;
  veltrin::run(argc, argv);
}
