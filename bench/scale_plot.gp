# The scale benchmark's figures against node count: server CPU, sweep
# duration and events lost per sweep. Drawn by bench/scale_bench.sh:
#   gnuplot -e "csv='bench/figures/scale.csv'; png='bench/figures/scale.png'" bench/scale_plot.gp
set datafile separator ","
set terminal pngcairo size 960,320 font ",9"
set output png
set multiplot layout 1,3
set key autotitle columnheader
unset key
set grid
set xlabel "nodes"
set format x "%.0s%c"
set title "server CPU (% of one core)"
set yrange [0:*]
plot csv using "nodes":"server_cpu_pct_core" with linespoints pt 7 lc rgb "#1f77b4", \
     100 with lines dt 2 lc rgb "#999999"
set title "sweep duration (s)"
plot csv using "nodes":"sweep_s" with linespoints pt 7 lc rgb "#2ca02c", \
     45 with lines dt 2 lc rgb "#999999"
set title "events lost per sweep"
set yrange [0:1<*]
plot csv using "nodes":"lost_per_sweep" with linespoints pt 7 lc rgb "#d62728"
unset multiplot
