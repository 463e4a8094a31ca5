"""conirank-sweep in parts: cli (the command line and the order of the steps), cases, jobs,
folder, run (GNU parallel), slurm, checks (which certificates are trusted), summary and plot."""
