#pragma once

// The team bound: a team the system cannot form must not end the program in
// the OpenMP runtime's own failure or crash. It decides nothing in advance:
// it watches the runtime's own attempt (a thread the system refuses, a fatal
// signal or the runtime's own exit while the team forms) and, where that
// attempt fails, tries smaller teams in fresh runs of this program, each
// exec'd in place of the last so that it holds what the first held, until
// it has the largest that forms. Then one line on standard error names the
// team asked for, what ended it, that largest team and the limits worth
// changing, and the status is 1. A team that forms is never touched.

// First in main, before the clock: sets the watch up. In a run the bound
// started itself to try a team, it tries that team and never returns.
void watch_team_forming(char const* program, char** argv);

// The window in which a failure is the team's: from just before the fork
// until it has returned.
void team_forming_begins();
void team_formed();
