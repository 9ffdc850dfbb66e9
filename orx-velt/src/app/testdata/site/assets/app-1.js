document.getElementById("root").textContent = "fixture script ran";
