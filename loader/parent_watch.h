// A front-end started by the launcher ends with it.
#pragma once

// When QEV_SPAWNED holds the id of the launcher that started us, asks for
// SIGKILL at the launcher's end and sets the variable to "1" (a program
// that we start in turn has another parent). 0 to carry on; -1 when the
// launcher has ended already, before the request could take effect.
int end_with_launcher(void);
