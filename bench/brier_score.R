# riskRegression's Score on the benchmark data: a Cox model (Efron) with 10 covariates, Brier
# scores with influence-function standard errors at 10 times, censoring by Kaplan-Meier.
# Usage: Rscript bench/brier_score.R data.csv
suppressMessages({library(survival); library(riskRegression)})
args <- commandArgs(trailingOnly = TRUE)
d <- read.csv(args[1])
times <- c(2, 4, 6, 8, 10, 12, 15, 20, 25, 30)
el <- system.time({
  fit <- coxph(Surv(time, status) ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9 + x10, data = d,
               ties = "efron", x = TRUE, y = TRUE)
  sc <- Score(list(cox = fit), formula = Surv(time, status) ~ 1, data = d, times = times,
              metrics = "brier", summary = "ipa", cens.model = "km", se.fit = TRUE)
})
print(sc$Brier$score, digits = 8)
cat(sprintf("riskRegression Score, n=%d: %.2f s elapsed (fit and Score)\n", nrow(d), el[["elapsed"]]))
