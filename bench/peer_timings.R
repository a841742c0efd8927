# CPU seconds of the peer R functions alone, the data already in memory (reading the CSV is not
# timed), on a file of gen_data.py: the median of three runs, user + system time of this
# process. Prints one line per case: "case seconds estimate", or "case NA reason".
# usage: Rscript bench/peer_timings.R FILE.csv CASE...
#   harrell  survival::concordance with its variance (larger x = earlier failure)
#   uno      the same with timewt = "n/G2" and ymax = 2 (Uno's weights, truncation at 2)
#   ipcw     timeROC::timeROC, IPCW AUC at every event time (package timeROC)
#   km, nne  survivalROC::survivalROC at 5 time points, KM and NNE (package survivalROC)
args <- commandArgs(trailingOnly = TRUE)
d <- read.csv(args[1])
cases <- args[-1]
suppressPackageStartupMessages(library(survival))
at <- c(0.1, 0.25, 0.5, 1, 2)

cpu <- function(f) {
  times <- numeric(3)
  for (i in 1:3) {
    gc()
    t0 <- proc.time()
    value <- f()
    t <- proc.time() - t0
    times[i] <- t[["user.self"]] + t[["sys.self"]]
  }
  list(seconds = median(times), value = value)
}

has <- function(pkg) requireNamespace(pkg, quietly = TRUE)

for (case in cases) {
  r <- switch(case,
    harrell = cpu(function() {
      fit <- concordance(Surv(time, status) ~ x, data = d, reverse = TRUE)
      sprintf("%.6f (SE %.6f)", fit$concordance, sqrt(fit$var))
    }),
    uno = cpu(function() {
      fit <- concordance(Surv(time, status) ~ x, data = d, reverse = TRUE,
                         timewt = "n/G2", ymax = 2)
      sprintf("%.6f", fit$concordance)
    }),
    ipcw = if (has("timeROC")) cpu(function() {
      ev <- sort(unique(d$time[d$status == 1]))
      fit <- timeROC::timeROC(T = d$time, delta = d$status, marker = d$x, cause = 1,
                              weighting = "marginal", times = ev[-length(ev)], iid = FALSE)
      sprintf("%.6f", mean(fit$AUC, na.rm = TRUE))
    }) else "package timeROC is not installed",
    km = , nne = if (has("survivalROC")) cpu(function() {
      span <- 0.05  # the span of a NNE request without SPAN=
      aucs <- sapply(at, function(t) {
        if (case == "km") {
          survivalROC::survivalROC(Stime = d$time, status = d$status, marker = d$x,
                                   predict.time = t, method = "KM")$AUC
        } else {
          survivalROC::survivalROC(Stime = d$time, status = d$status, marker = d$x,
                                   predict.time = t, method = "NNE", span = span)$AUC
        }
      })
      paste(sprintf("%.6f", aucs), collapse = " ")
    }) else "package survivalROC is not installed",
    stop("unknown case ", case))
  if (is.character(r)) {
    cat(case, "NA", r, "\n")
  } else {
    cat(case, sprintf("%.2f", r$seconds), r$value, "\n")
  }
}
