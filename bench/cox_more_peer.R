# R's coxph on the data cox_more_bench writes (bench/cox_more.md):
#   Rscript bench/cox_more_peer.R /tmp/coxfit_bench
library(survival)
prefix <- commandArgs(TRUE)[1]
timed <- function(what, expr) {
  t <- system.time(fit <- expr)
  cat(sprintf("%-24s wall %.2f s cpu %.2f s iterations %d -2LogL %.6f b1 %.6f\n", what, t[["elapsed"]],
              t[["user.self"]] + t[["sys.self"]], fit$iter, -2 * fit$loglik[2], coef(fit)[1]))
}
ss <- read.csv(paste0(prefix, "_startstop.csv"))
st <- read.csv(paste0(prefix, "_strata.csv"))
f <- Surv(start, time, status) ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9 + x10
timed("(start, stop]", coxph(f, data = ss, ties = "efron"))
timed("(start, stop] robust id", coxph(f, data = ss, ties = "efron", cluster = id))
timed("100 strata", coxph(Surv(time, status) ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9 + x10 + strata(stratum),
                          data = st, ties = "efron"))
